"""Headless Chromium reading pages through the proxy: a few browser sessions side by side,
each loading a batch of pages at once in iframes of one page of the front-end's origin and
handing back the DOM of each as the browser built it.

The pages are parsed as a scripting browser parses them (noscript holds raw text, the
scripting flag is on) while none of their scripts run: the back-end sends every page with
"Content-Security-Policy: default-src 'none'", which also keeps the browser from loading
anything a page names. The DOM is read from outside the page, by a script the WebDriver
session runs in the top document, which the policy does not cover."""

import json
import os
import queue
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "browser"))

from webdriver import Chromium  # noqa: E402

# Chromium resolves no name at all: the pages are on 127.0.0.1 and so is everything the
# browser may ask for.
LOOPBACK_ONLY = ["--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--disable-domain-reliability",
                 "--disable-client-side-phishing-detection", "--metrics-recording-only"]

# The DOM as nested lists: ["E", namespace, local name, sorted [namespace, name, value],
# children, template contents or absent], ["T", text], ["C", comment], ["D", name,
# public id, system id], ["P", target, data].
READ_BATCH = r"""
const urls = arguments[0], done = arguments[arguments.length - 1];
const HTML = "http://www.w3.org/1999/xhtml";
function node(n) {
  switch (n.nodeType) {
  case 1: {
    const attrs = Array.from(n.attributes, a => [a.namespaceURI || "", a.name, a.value]);
    attrs.sort();
    const out = ["E", n.namespaceURI || "", n.localName, attrs, Array.from(n.childNodes, node)];
    if (n.namespaceURI === HTML && n.localName === "template")
      out.push(Array.from(n.content.childNodes, node));
    return out;
  }
  case 3: return ["T", n.data];
  case 4: return ["T", n.data];
  case 7: return ["P", n.target, n.data];
  case 8: return ["C", n.data];
  case 10: return ["D", n.name, n.publicId, n.systemId];
  }
  return ["?", n.nodeType];
}
const results = new Array(urls.length);
let left = urls.length;
if (!left) done("[]");
urls.forEach((url, i) => {
  const frame = document.createElement("iframe");
  frame.onload = () => {
    try {
      const doc = frame.contentDocument;
      const nav = frame.contentWindow.performance.getEntriesByType("navigation")[0];
      results[i] = {url: doc.URL, status: nav ? nav.responseStatus : 0,
                    dom: Array.from(doc.childNodes, node)};
    } catch (e) {
      results[i] = {error: String(e)};
    }
    frame.remove();
    if (--left === 0) done(JSON.stringify(results));
  };
  frame.src = url;
  document.body.appendChild(frame);
});
"""


class BrowserError(Exception):
    pass


class Pool:
    """COUNT Chromium sessions, each on a blank page of ORIGIN (the front-end)."""

    def __init__(self, count, blank_url):
        self.browsers = []
        try:
            for _ in range(count):
                b = Chromium(extra_args=LOOPBACK_ONLY)
                b.cmd("POST", "timeouts", {"script": 120000})
                b.get(blank_url)
                self.browsers.append(b)
        except Exception:
            self.close()
            raise
        self.blank_url = blank_url

    def close(self):
        for b in self.browsers:
            b.close()
        self.browsers = []

    def _read(self, browser, urls):
        answer = json.loads(browser.cmd("POST", "execute/async",
                                        {"script": READ_BATCH, "args": [urls]}))
        out = []
        for url, r in zip(urls, answer):
            if "error" in r:
                raise BrowserError(f"{url}: {r['error']}")
            if not r["url"].endswith(url.rsplit("/", 1)[-1]):
                raise BrowserError(f"{url}: the frame went on to {r['url']}")
            if r["status"] != 200:
                raise BrowserError(f"{url}: status {r['status']}")
            out.append(r["dom"])
        return out

    def doms(self, urls, batch=40):
        """The DOM of every URL, in order, read by all sessions side by side."""
        jobs = queue.Queue()
        for at in range(0, len(urls), batch):
            jobs.put((at, urls[at:at + batch]))
        results = [None] * len(urls)
        errors = []

        def work(browser):
            while not errors:
                try:
                    at, part = jobs.get_nowait()
                except queue.Empty:
                    return
                try:
                    results[at:at + len(part)] = self._read(browser, part)
                except Exception as e:              # noqa: BLE001 - handed to the caller
                    errors.append(e)

        threads = [threading.Thread(target=work, args=(b,)) for b in self.browsers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        return results
