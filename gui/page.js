// What every Quallis page shares: the header with the links to every page, the
// connection badge, and a place where a failed operation is told in plain words.
//   QuallisPage.start(title)        builds the header (call once, at the end of <body>)
//   QuallisPage.showError(el, err)  puts a failure into a message element
//   QuallisPage.showDone(el, text)  puts a success into it
//   QuallisPage.labelled(control, label, hint)
//                                   the control with its label (a checkbox beside
//                                   it, others above) and hint, in one element
"use strict";
const QuallisPage = (() => {
  const pages = [
    ["index.html", "Status"],
    ["editConfig.html", "Settings"],
    ["editTones.html", "Tone sets"],
    ["FFTtest.html", "Tone meter"],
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

  function labelled(control, label, hint) {
    const wrap = document.createElement("div");
    const caption = document.createElement("label");
    if (control.type === "checkbox") {
      caption.className = "check";
      caption.append(control, document.createTextNode(label));
      wrap.append(caption);
    } else {
      caption.htmlFor = control.id;
      caption.textContent = label;
      wrap.append(caption, control);
    }
    if (hint) {
      const p = document.createElement("p");
      p.className = "hint";
      p.id = control.id + "-hint";
      p.textContent = hint;
      control.setAttribute("aria-describedby", p.id);
      wrap.append(p);
    }
    return wrap;
  }

  return { start, showError, showDone, labelled };
})();
