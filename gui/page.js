// What every Quallis page shares: the header with the links to every page, the
// connection badge, and a place where a failed operation is told in plain words.
//   QuallisPage.start(title)        builds the header (call once, at the end of <body>)
//   QuallisPage.showError(el, err)  puts a failure into a message element
//   QuallisPage.showDone(el, text)  puts a success into it
"use strict";
const QuallisPage = (() => {
  const pages = [
    ["index.html", "Status"],
    ["editConfig.html", "Settings"],
    ["listAudio.html", "Recordings"],
    ["adminMessage.html", "Send a mail"],
    ["showLog.html", "Log"],
    ["StateCountyTest.html", "Area picker"],
  ];

  function start(title) {
    const here = location.pathname.split("/").pop() || "index.html";
    const header = document.createElement("header");
    const h1 = document.createElement("h1");
    h1.textContent = "Quallis – " + title + " ";
    const badge = document.createElement("span");
    badge.id = "connection";
    badge.className = "badge down";
    badge.setAttribute("role", "status");
    badge.textContent = "connecting…";
    h1.append(badge);
    const nav = document.createElement("nav");
    nav.setAttribute("aria-label", "Pages");
    const list = document.createElement("ul");
    for (const [href, name] of pages) {
      const item = document.createElement("li");
      const link = document.createElement("a");
      link.href = href;
      link.textContent = name;
      if (href === here) link.setAttribute("aria-current", "page");
      item.append(link);
      list.append(item);
    }
    nav.append(list);
    header.append(h1, nav);
    document.body.prepend(header);
    Quallis.onConnection((up) => {
      badge.textContent = up ? "connected" : "connection lost – reconnecting";
      badge.className = "badge " + (up ? "up" : "down");
    });
  }

  function showError(element, error) {
    element.className = "message error";
    element.textContent = error && error.message ? error.message : String(error);
  }

  function showDone(element, text) {
    element.className = "message done";
    element.textContent = text;
  }

  return { start, showError, showDone };
})();
