// Lets a page call the shell's commands: window.__korvoInvoke(name, args) returns a promise that
// resolves with the command's reply or rejects with its error text. Each call is one request to the
// shell's own origin, which answers it exactly once.
(function () {
  "use strict";
  if (window.__korvoInvoke) return;
  var endpoint = "korvo://localhost/ipc/";
  Object.defineProperty(window, "__korvoInvoke", {
    value: function (name, args) {
      var body = JSON.stringify(args === undefined || args === null ? {} : args);
      return fetch(endpoint + encodeURIComponent(String(name)), {
        method: "POST",
        body: body,
        headers: { "Content-Type": "text/plain" }
      }).then(function (response) {
        return response.text().then(function (text) {
          if (response.status === 200) return JSON.parse(text);
          throw text;
        });
      }, function () {
        throw "The Korvo shell did not answer.";
      });
    }
  });
})();
