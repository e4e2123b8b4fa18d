// Served as it is: not HTML, so the proxy leaves it alone. It uses no absolute URLs.
document.addEventListener('DOMContentLoaded', function () {
  var p = document.createElement('p');
  p.id = 'app-js';
  p.textContent = 'app.js ran at ' + new Date().toISOString().slice(0, 10);
  document.body.appendChild(p);
});
