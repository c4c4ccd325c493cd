// Start-up page of the Korvo shell: reports progress while the Studio starts.
(function () {
  "use strict";

  var DOWNLOAD_URL = "https://korvo.app/#download";
  var status = document.getElementById("status");
  var retry = document.getElementById("retry");
  var detail = document.getElementById("detail");

  window.korvoStatus = function (message, isError) {
    var text = message ? String(message) : "";
    var split = text.indexOf("\n\n");
    var line = split < 0 ? text : text.slice(0, split);

    if (isError && line.endsWith(DOWNLOAD_URL)) {
      var link = document.createElement("a");
      link.href = DOWNLOAD_URL;
      link.textContent = "korvo.app";
      status.textContent = line.slice(0, line.length - DOWNLOAD_URL.length);
      status.appendChild(link);
      status.appendChild(document.createTextNode("."));
    } else {
      status.textContent = line;
    }
    status.className = isError ? "error" : "";

    if (split < 0) {
      detail.hidden = true;
      detail.textContent = "";
    } else {
      detail.hidden = false;
      detail.textContent = text.slice(split + 2);
    }
    retry.hidden = !isError;
  };

  retry.addEventListener("click", function () {
    retry.hidden = true;
    status.className = "";
    status.textContent = "Starting the Korvo Studio…";
    location.href = "index.html?retry=1&t=" + Date.now();
  });
})();
