// Lets a page call the application's commands: window[invoke](name, args) returns a promise that
// resolves with the command's reply or rejects with its error text. Each call is one request to the
// application's own command address, which answers it exactly once. The backend calls this function
// with the page function's name, the command address and the text for a call that got no answer.
(function (invoke, endpoint, noAnswer) {
  "use strict";
  if (window[invoke]) return;
  Object.defineProperty(window, invoke, {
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
        throw noAnswer;
      });
    }
  });
})
