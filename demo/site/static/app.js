// With VelmarkScriptTypes the proxy rewrites this file by the script rules: the API path
// below is root-relative, as the application wrote it.
document.addEventListener('DOMContentLoaded', function () {
  var p = document.createElement('p');
  p.id = 'app-js';
  p.textContent = 'app.js ran at ' + new Date().toISOString().slice(0, 10);
  document.body.appendChild(p);
});

// The application asks its own API, root-relatively.
fetch('/api/status.json').then(function (r) { return r.json(); }).then(function (s) {
  var p = document.createElement('p');
  p.id = 'api-status';
  p.textContent = s.open ? 'We are open.' : 'We are closed.';
  document.body.appendChild(p);
});
