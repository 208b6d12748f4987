// The page's side of the bridge to Quallis.
//   Quallis.call(name, ...args)  -> a promise of the operation's result
//   Quallis.onStatusLine(fn)     -> fn(text) for every write_status_line
//   Quallis.onConnection(fn)     -> fn(true/false) when the channel opens or is lost
// A lost channel is opened again by itself, once a second; calls made while it
// is down wait for it.
"use strict";
const Quallis = (() => {
  const pending = new Map();
  const statusHandlers = [];
  const connectionHandlers = [];
  const waiting = [];
  let socket = null;
  let nextId = 1;
  let open = false;

  function setOpen(state) {
    open = state;
    for (const handler of connectionHandlers) handler(state);
  }

  function connect() {
    socket = new WebSocket(`ws://${location.host}/bridge`);
    socket.onopen = () => {
      setOpen(true);
      for (const message of waiting.splice(0)) socket.send(message);
    };
    socket.onmessage = (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (error) {
        console.warn("Quallis: a message that is not JSON", event.data);
        return;
      }
      if (message.name === "write_status_line") {
        for (const handler of statusHandlers) handler(...(message.args || []));
        return;
      }
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if ("error" in message) call.reject(new Error(message.error));
      else call.resolve(message.result);
    };
    socket.onclose = () => {
      if (open) setOpen(false);
      for (const call of pending.values()) call.reject(new Error("the connection to Quallis was lost"));
      pending.clear();
      setTimeout(connect, 1000);
    };
  }

  function call(name, ...args) {
    const id = nextId++;
    const message = JSON.stringify({ id, name, args });
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      if (open) socket.send(message);
      else waiting.push(message);
    });
  }

  connect();
  return {
    call,
    onStatusLine: (handler) => statusHandlers.push(handler),
    onConnection: (handler) => {
      connectionHandlers.push(handler);
      handler(open);
    },
  };
})();
