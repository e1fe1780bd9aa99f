"""docs/examples/page.html in a real headless browser against `cardread
--serve`, with the reader emulator on a pseudo-terminal as the card reader:
Chromium through its driver (Selenium), Firefox through WebDriver BiDi.

Usage: browser_test.py [--firefox NODE_MODULES_PARENT] CASE CARDREAD READER_EMULATOR CARDS_DIR PAGE
Exit status 0 passed, 1 failed, 77 skipped (a browser, its driver or the
node modules missing).
"""

import argparse
import base64
import collections
import contextlib
import http.server
import ipaddress
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Only bounds a hang: every wait ends as soon as its condition holds.
DEADLINE = 60

SKIP = 77


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def card_fields(path):
    fields = {}
    with open(path, encoding="utf-8") as card:
        for line in card:
            key, sep, value = line.partition("=")
            if sep and not key.lstrip().startswith("#"):
                fields[key.strip()] = value.strip()
    return fields


class Lines:
    """Lines a child writes to a pipe, collected by a thread; waits wake on each new line."""

    def __init__(self, stream, echo):
        self._lines = []
        self._ended = False
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._collect, args=(stream, echo), daemon=True)
        self._thread.start()

    def _collect(self, stream, echo):
        for line in stream:
            print(echo + line.rstrip("\n"), flush=True)
            with self._changed:
                self._lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def snapshot(self):
        with self._changed:
            return list(self._lines)

    def wait_for(self, predicate, what):
        """Waits until predicate(lines) gives a true value and returns it."""
        with self._changed:
            self._changed.wait_for(lambda: self._ended or predicate(self._lines), timeout=DEADLINE)
            found = predicate(self._lines)
            if not found:
                raise Failure(f"{'the stream ended' if self._ended else f'waited {DEADLINE} s'} before {what}")
            return found


class ReaderEmulator:
    """The reader on a pseudo-terminal; every command it answers is logged on its stderr."""

    def __init__(self, program, card):
        self._process = subprocess.Popen([program, card], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, bufsize=1)
        self.log = Lines(self._process.stderr, "  reader: ")

    def wait_for_terminal(self):
        self.terminal = self._process.stdout.readline().strip()
        check(self.terminal.startswith("/dev/"), f"the reader emulator printed {self.terminal!r}, not its terminal")

    def command(self, line):
        self._process.stdin.write(line + "\n")
        self._process.stdin.flush()
        reply = self._process.stdout.readline().strip()
        check(reply == "ok", f"the reader emulator answered {line!r} with {reply!r}")

    def close(self):
        with contextlib.suppress(OSError):
            self._process.stdin.close()
        self._process.wait(timeout=DEADLINE)


class CardService:
    """`cardread --serve` on a port of its own (0: any free one), with its request log."""

    # "2026-12-17T19:03:31.123Z "GET" "/card" origin="http://..." 403 0.1ms"

    Serving = re.compile(r"cardread: serving on http://127\.0\.0\.1:(\d+)/")
    Request = re.compile(r'"(?P<method>[A-Z]+)" "(?P<path>[^"?]*)[^"]*" origin=(?:"[^"]*"|-) (?P<status>\d{3})\b')

    def __init__(self, cardread, reader_terminal, allowed_origin, photo_dir, port=0):
        self.photo_dir = photo_dir
        env = dict(os.environ, SIMREADER_SERIAL=reader_terminal)
        self._process = subprocess.Popen(
            [cardread, "--serve", str(port), "--allow-origin", allowed_origin, "--photo-dir", photo_dir],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
        self.log = Lines(self._process.stderr, "  service: ")

    def wait_until_serving(self):
        match = self.log.wait_for(lambda lines: next(filter(None, map(self.Serving.search, lines)), None),
                                  "the service to say where it serves")
        self.url = f"http://127.0.0.1:{match.group(1)}"

    def requests(self, path=None):
        """(path, status) of each request logged so far, optionally only those for one path."""
        found = []
        for line in self.log.snapshot():
            match = self.Request.search(line)
            if match and path in (None, match["path"]):
                found.append((match["path"], int(match["status"])))
        return found

    def wait_for_requests(self, counts):
        """Waits until the log holds at least counts[path] requests for each path; returns those paths' requests."""
        def enough(_):
            paths = [path for path, _ in self.requests()]
            return all(paths.count(path) >= count for path, count in counts.items())
        self.log.wait_for(enough, f"requests {counts} in the service's log")
        return [r for r in self.requests() if r[0] in counts]

    def close(self):
        self._process.terminate()
        status = self._process.wait(timeout=DEADLINE)
        check(status == 0, f"the service ended with status {status}")



class PageServer:
    """docs/examples/page.html on every path, so a case's page runs in the origin it chooses,
    and the client module it imports beside it."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            page, kind = self.server.page, "text/html; charset=utf-8"
            if self.path.split("?")[0].endswith("/cardreader-client.js"):
                page, kind = self.server.client, "text/javascript; charset=utf-8"
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(page)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        """Keeps its open connections, so that closing the server ends them too.

        Chromium opens spare connections ahead of need; one left open would
        answer a later request of the page after the server was meant to be gone."""
        daemon_threads = True

        def __init__(self, address, handler, page, client):
            self.page = page
            self.client = client
            self.connections = set()
            self.connections_lock = threading.Lock()
            super().__init__(address, handler)

        def get_request(self):
            connection, address = super().get_request()
            with self.connections_lock:
                self.connections.add(connection)
            return connection, address

        def shutdown_request(self, request):
            with self.connections_lock:
                self.connections.discard(request)
            super().shutdown_request(request)

        def end_connections(self):
            with self.connections_lock:
                for connection in self.connections:
                    with contextlib.suppress(OSError):
                        connection.shutdown(socket.SHUT_RDWR)

    def __init__(self, page, client):
        self._server = self.Server(("127.0.0.1", 0), self.Handler, page, client)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        # A case may close it early; the clean-up's second call does nothing.
        if self._thread.is_alive():
            self._server.shutdown()
            self._server.server_close()
            self._server.end_connections()
            self._thread.join()


def poll(condition, what):
    """Calls condition until it gives a true value, and returns that value."""
    deadline = time.monotonic() + DEADLINE
    while True:
        found = condition()
        if found:
            return found
        if time.monotonic() > deadline:
            raise Failure(f"waited {DEADLINE} s for {what}")
        time.sleep(0.05)


class Chromium:
    """Debian's Chromium through chromedriver (Selenium); CARDREADER_CHROMIUM and CARDREADER_CHROMEDRIVER name others."""

    name = "Chromium"

    @staticmethod
    def find():
        chromium = shutil.which(os.environ.get("CARDREADER_CHROMIUM", "chromium"))
        driver = shutil.which(os.environ.get("CARDREADER_CHROMEDRIVER", "chromedriver"))
        with contextlib.suppress(ImportError):
            import selenium  # noqa: F401
            if chromium and driver:
                return None
        return "chromium, chromium-driver and python3-selenium are needed"

    def __init__(self, ctx, profile, rebind):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which(os.environ.get("CARDREADER_CHROMIUM", "chromium"))
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}"]
        if rebind:
            args.append(f"--host-resolver-rules=MAP {rebind} 127.0.0.1")
        if ctx.public_port:
            args.append(f"--ip-address-space-overrides=127.0.0.1:{ctx.public_port}=public")
        # Chromium's sandbox refuses to start as root.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        for arg in args:
            options.add_argument(arg)
        driver = shutil.which(os.environ.get("CARDREADER_CHROMEDRIVER", "chromedriver"))
        self._driver = webdriver.Chrome(service=Service(driver), options=options)
        self._tabs = [self._driver.current_window_handle]
        self._driver.set_script_timeout(DEADLINE)
        self._driver.set_page_load_timeout(DEADLINE)

    def get(self, url):
        self._driver.get(url)

    def script(self, body, *args):
        return self._driver.execute_script(body, *args)

    def async_script(self, body, *args):
        return self._driver.execute_async_script(body, *args)

    def grant_loopback(self, origin, setting="granted"):
        self._driver.execute_cdp_cmd("Browser.setPermission", {
            "origin": origin, "permission": {"name": "loopback-network"}, "setting": setting})

    def new_tab(self):
        self._driver.switch_to.new_window("tab")
        self._tabs.append(self._driver.current_window_handle)
        return len(self._tabs) - 1

    def switch(self, index):
        self._driver.switch_to.window(self._tabs[index])

    def quit(self):
        self._driver.quit()


class RefusingProxy:
    """Firefox's proxy for every name but the test's own: records what it was asked for and refuses it."""

    def __init__(self):
        self.asked = []
        self._lock = threading.Lock()
        self._socket = socket.create_server(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self._socket.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(DEADLINE)
                with contextlib.suppress(OSError):
                    line = connection.recv(4096).split(b"\r\n", 1)[0].decode("latin-1")
                    with self._lock:
                        self.asked.append(line)
                    connection.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    def close(self):
        with contextlib.suppress(OSError):
            self._socket.shutdown(socket.SHUT_RDWR)
        self._socket.close()
        self._thread.join()


def socket_peers():
    """{inode: (protocol, remote address, port)} of this network namespace's connected IP sockets."""
    peers = {}
    for protocol in ("tcp", "tcp6", "udp", "udp6"):
        with contextlib.suppress(OSError), open(f"/proc/net/{protocol}") as table:
            next(table)
            for row in table:
                fields = row.split()
                address, port = fields[2].split(":")
                raw = bytes.fromhex(address)
                # The kernel prints each 32-bit word in the machine's order.
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4)) if sys.byteorder == "little" else raw
                peers[fields[9]] = (protocol, ipaddress.ip_address(raw), int(port, 16))
    return peers


def leaves_machine(address):
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped:
        address = address.ipv4_mapped
    return not (address.is_loopback or address.is_unspecified)


class ConnectionWatch:
    """Looks at the sockets of the browser's processes until closed, and keeps every peer off the machine.

    A look every 20 ms can miss a connection shorter than that; the proxy and
    the forced name resolution are what keep the browser home, this shows
    they did."""

    def __init__(self, pid):
        self.outside = set()
        self._root = pid
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _processes(self):
        parents = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                with contextlib.suppress(OSError), open(f"/proc/{entry}/stat") as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
        family, added = {self._root}, True
        while added:
            grown = family | {pid for pid, parent in parents.items() if parent in family}
            added, family = grown != family, grown
        return family

    def _look(self):
        inodes = set()
        for pid in self._processes():
            with contextlib.suppress(OSError):
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    with contextlib.suppress(OSError):
                        target = os.readlink(f"/proc/{pid}/fd/{fd}")
                        if target.startswith("socket:["):
                            inodes.add(target[8:-1])
        if inodes:
            for inode, (protocol, address, port) in socket_peers().items():
                if inode in inodes and port != 0 and leaves_machine(address):
                    self.outside.add(f"{protocol} {address} port {port}")

    def _watch(self):
        while not self._stop.wait(0.02):
            self._look()

    def close(self):
        self._stop.set()
        self._thread.join()
        self._look()


class Firefox:
    """Debian's Firefox ESR (CARDREADER_FIREFOX names another) through WebDriver BiDi, by firefox-bridge.js.

    Every name resolves to 127.0.0.1 and every request but the test's own goes to a
    proxy on 127.0.0.1 that refuses it, so the browser's own calls home stay here."""

    name = "Firefox"
    modules = None

    @classmethod
    def find(cls):
        if not shutil.which(os.environ.get("CARDREADER_FIREFOX", "firefox-esr")):
            return "firefox-esr is needed"
        if not shutil.which("node"):
            return "node is needed (package nodejs)"
        if not os.path.isdir(os.path.join(cls.modules or "", "node_modules", "puppeteer-core")):
            return f"puppeteer-core is not installed in {cls.modules} (npm ci)"
        return None

    def __init__(self, ctx, profile, rebind):
        self._proxy = RefusingProxy()
        ctx.on_close(self._report_proxy)
        ours = ["localhost", "127.0.0.1", "[::1]"] + ([rebind] if rebind else [])
        prefs = {
            "network.dns.forceResolve": "127.0.0.1",
            "network.trr.mode": 5,
            "network.proxy.type": 1,
            "network.proxy.http": "127.0.0.1",
            "network.proxy.http_port": self._proxy.port,
            "network.proxy.ssl": "127.0.0.1",
            "network.proxy.ssl_port": self._proxy.port,
            "network.proxy.no_proxies_on": ", ".join(ours),
            "network.proxy.allow_hijacking_localhost": False,
            "dom.push.connection.enabled": False,
            "network.captive-portal-service.enabled": False,
            "network.connectivity-service.enabled": False,
        }
        if ctx.public_port:
            # Firefox holds the request behind its Local Network Access prompt;
            # headless, nobody answers it, and it refuses the request when it
            # closes: after 5 minutes unless told otherwise.
            prefs["network.lna.address_space.public.override"] = f"127.0.0.1:{ctx.public_port}"
            prefs["network.lna.prompt.timeout"] = ctx.prompt_timeout
            # ESR 153 lets a WebSocket past the prompt unless told to hold it too.
            prefs["network.lna.websocket.enabled"] = ctx.lna_websocket
        bridge = os.path.join(os.path.dirname(os.path.abspath(__file__)), "firefox-bridge.js")
        self._process = subprocess.Popen(
            ["node", bridge, self.modules, shutil.which(os.environ.get("CARDREADER_FIREFOX", "firefox-esr")),
             profile, json.dumps(prefs)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self._errors = Lines(self._process.stderr, "  firefox: ")
        started = self._answer()
        check("pid" in started, f"Firefox did not start: {started}")
        self._watch = ConnectionWatch(started["pid"])

    def _answer(self):
        # Bounded by the bridge's own end: a dead browser closes its stdout.
        line = self._process.stdout.readline()
        if not line:
            raise Failure(f"the Firefox bridge ended: {self._errors.snapshot()[-5:]}")
        return json.loads(line)

    def _call(self, **request):
        self._process.stdin.write(json.dumps(request) + "\n")
        self._process.stdin.flush()
        answer = self._answer()
        if "error" in answer:
            raise Failure(f"Firefox: {answer['error']}")
        return answer.get("value")

    def get(self, url):
        self._call(op="get", url=url)

    def script(self, body, *args):
        return self._call(op="script", script=body, args=list(args))

    def async_script(self, body, *args):
        return self._call(op="async", script=body, args=list(args))

    def grant_loopback(self, origin, setting="granted"):
        self._call(op="grant", origin=origin, name="loopback-network", state=setting)

    def new_tab(self):
        return self._call(op="tab")

    def switch(self, index):
        self._call(op="switch", index=index)

    def _report_proxy(self):
        self._proxy.close()
        asked = collections.Counter(self._proxy.asked)
        print(f"  the refusing proxy was asked for: {dict(asked) or 'nothing'}", flush=True)
        ours = [line for line in self._proxy.asked if "127.0.0.1" in line or "localhost" in line]
        check(not ours, f"the test's own requests went to the proxy: {ours}")

    def quit(self):
        with contextlib.suppress(Failure, OSError, ValueError):
            self._call(op="quit")
        self._process.stdin.close()
        self._process.wait(timeout=DEADLINE)
        self._watch.close()
        check(not self._watch.outside, f"Firefox connected off the machine: {sorted(self._watch.outside)}")


# What the page shows: its boxes, its message, its photo and the events it noted.
PAGE_STATE = """
const text = (id) => document.getElementById(id).textContent;
const photo = document.getElementById("photo");
return {name: text("name"), id_number: text("id_number"), message: text("message"),
        events: [...document.querySelectorAll("#events li")].map((item) => item.textContent),
        photo: {hidden: photo.hidden, src: photo.getAttribute("src"),
                width: photo.complete ? photo.naturalWidth : -1}};
"""


def page_shows(browser, condition, what):
    """Waits until condition(state of the page) holds, and returns that state."""
    return poll(lambda: (lambda state: state if condition(state) else None)(browser.script(PAGE_STATE)), what)


def press(browser, button):
    browser.script("document.getElementById(arguments[0]).click();", button)


def photo_shown(state):
    return not state["photo"]["hidden"] and state["photo"]["width"] > 0


def no_photo(state):
    return state["photo"]["hidden"] and state["photo"]["src"] is None


# Resolves with an <img>'s natural width once data (base64 JPEG) has loaded, 0 if it does not load.
READ_CARD = """
const [url, done] = arguments;
const showPhoto = (base64) => new Promise((resolve) => {
    const img = document.createElement("img");
    img.onload = () => resolve(img.naturalWidth);
    img.onerror = () => resolve(0);
    img.src = "data:image/jpeg;base64," + base64;
});
fetch(url).then(async (answer) => {
    const card = await answer.json();
    const width = card.photo && card.photo.jpeg_base64 ? await showPhoto(card.photo.jpeg_base64) : 0;
    done({status: answer.status, card, width});
}, (error) => done({error: String(error)}));
"""


def allowed_page(ctx):
    """The page named in --allow-origin shows the card lying there, reads it on its buttons and follows the reader."""
    page = ctx.page_server()
    origin = f"http://127.0.0.1:{page.port}"
    service = ctx.service(origin)
    browser = ctx.browser()
    browser.get(f"{origin}/page.html?service={service.url}")
    han = f'{ctx.han["id"]} {ctx.han["name"]}'

    # The card already lies on the reader when the page subscribes.
    state = page_shows(browser, lambda s: s["events"] and s["photo"]["width"] != -1, "the card lying there to show")
    check(re.fullmatch(rf"\d+ card {han}", state["events"][0]), f"the first event was {state['events']}")
    check(state["name"] == ctx.han["name"] and photo_shown(state), f"the card event showed {state}")

    # The photo button: the JPEG this read encoded, the file's bytes.
    browser.script('document.getElementById("name").textContent = "";'
                   'document.getElementById("photo").removeAttribute("src");')
    press(browser, "read-photo")
    state = page_shows(browser, lambda s: s["message"] == "" and s["name"] and s["photo"]["width"] > 0,
                       "the read with the photo to show")
    check(state["photo"]["src"].startswith("data:image/jpeg;base64,"), f"the photo is {state['photo']['src'][:80]}")
    jpeg = base64.b64decode(state["photo"]["src"].split(",", 1)[1])
    with open(os.path.join(service.photo_dir, f"{han.replace(' ', '')}.jpg"), "rb") as written:
        check(jpeg == written.read(), "the JPEG the page shows is not the one written to the photo directory")

    # The plain button: the record without jpeg_base64 shows no photo at all.
    press(browser, "read")
    state = page_shows(browser, lambda s: s["message"] == "" and s["photo"]["hidden"], "the read without the photo")
    check(state["name"] == ctx.han["name"] and no_photo(state), f"the read without the photo showed {state}")
    transport = browser.script("return cards.transport;")
    if transport == "http":
        check(service.wait_for_requests({"/card": 2}) == [("/card", 200)] * 2, f"the service answered {service.requests()}")
    else:
        check(transport == "websocket", f"the page's client is on {transport}")
        check(not service.requests("/card"), f"reads over the WebSocket went to GET /card: {service.requests()}")

    ctx.reader.command("remove")
    state = page_shows(browser, lambda s: len(s["events"]) >= 2, "the removed event")
    check(re.fullmatch(r"\d+ removed", state["events"][1]) and state["name"] == "" and no_photo(state),
          f"lifting the card left {state}")
    press(browser, "read")
    state = page_shows(browser, lambda s: s["message"].startswith("No card read"), "the page to say there is no card")
    check("404" in state["message"], f"the page said {state['message']!r}")

    ctx.reader.command("card " + os.path.join(ctx.cards, "korean.card"))
    state = page_shows(browser, lambda s: len(s["events"]) >= 3 and s["photo"]["width"] != -1, "the next card")
    check(re.fullmatch(rf"\d+ card {ctx.korean['id']} {ctx.korean['name']}", state["events"][2]) and photo_shown(state),
          f"the next card showed {state}")

    # A card whose photo the decoder cannot make: photo is null.
    ctx.reader.command("remove")
    page_shows(browser, lambda s: len(s["events"]) >= 4, "the second removed event")
    ctx.reader.command("card " + ctx.card_without_photo())
    state = page_shows(browser, lambda s: len(s["events"]) >= 5, "the card without a photo")
    check(re.fullmatch(rf"\d+ card {han}", state["events"][4]), f"the events were {state['events']}")
    check(state["name"] == ctx.han["name"] and no_photo(state), f"a null photo showed {state}")

    ids = [int(event.split()[0]) for event in state["events"]]
    check(ids == sorted(set(ids)), f"the events' ids are not a rising sequence: {ids}")


# Every way a foreign page can point the browser at the service; each reports what the page could see.
PROBE_FOREIGN = """
const [service, done] = arguments;
const outcome = (promise) => promise.then((v) => v, (error) => "failed: " + error);
const image = new Promise((resolve) => {
    const img = document.createElement("img");
    img.onload = () => resolve("loaded " + img.naturalWidth);
    img.onerror = () => resolve("failed");
    img.src = service + "/card";
    document.body.append(img);
});
const stream = new Promise((resolve) => {
    const events = new EventSource(service + "/events?photo=base64");
    events.addEventListener("card", (event) => resolve("card event: " + event.data));
    events.onerror = () => { if (events.readyState === EventSource.CLOSED) resolve("closed"); };
});
Promise.all([
    outcome(fetch(service + "/card?photo=base64").then((r) => r.text())),
    outcome(fetch(service + "/card?photo=base64", {mode: "no-cors"}).then(async (r) =>
        r.type + " " + r.status + " " + (await r.text()).length)),
    image,
    stream,
]).then(([cors, noCors, img, events]) => done({cors, noCors, img, events}));
"""


def foreign_page(ctx):
    """The page from another origin learns nothing, says so, and the reader is never asked."""
    page = ctx.page_server()
    service = ctx.service(f"http://127.0.0.1:{page.port}")
    browser = ctx.browser()
    # localhost is a site of its own, apart from 127.0.0.1.
    browser.get(f"http://localhost:{page.port}/page.html?service={service.url}")

    state = page_shows(browser, lambda s: "refused" in s["message"], "the page to say it was refused")
    check(client_state(browser) == "refused", f"the client's state is {client_state(browser)}")
    press(browser, "read")
    state = page_shows(browser, lambda s: s["message"].startswith("No card read") and "(403)" in s["message"],
                       "the page to say it was refused the read")
    check(state["name"] == "" and state["events"] == [] and no_photo(state), f"the foreign page showed {state}")

    seen = browser.async_script(PROBE_FOREIGN, service.url)
    print("  the foreign page saw:", seen, flush=True)
    check(seen["cors"].startswith("failed"), f"fetch gave the page {seen['cors'][:200]}")
    check(seen["noCors"] == "opaque 0 0" or seen["noCors"].startswith("failed"),
          f"a no-cors fetch gave the page {seen['noCors'][:200]}")
    check(seen["img"] == "failed", f"<img> gave the page {seen['img']}")
    check(seen["events"] == "closed", f"EventSource gave the page {seen['events'][:200]}")

    # The client's own tries (its WebSocket, and /health to tell a refusal from nothing listening)
    # and the probe's: every one that names the page's origin refused.
    answers = service.wait_for_requests({"/card": 3, "/events": 1, "/ws": 1})
    check(all(status == 403 for _, status in answers), f"the service answered the foreign page with {answers}")
    check(not ctx.reader.log.snapshot(), "the reader was called for a foreign page")
    check(not os.listdir(service.photo_dir), f"photo files appeared: {os.listdir(service.photo_dir)}")


def rebinding_host(ctx):
    """A page whose host name now points at 127.0.0.1 reaches the service same-origin and gets 421."""
    page = ctx.page_server()
    port = page.port
    browser = ctx.browser(rebind="rebind.test")
    # An empty service: the page calls its own origin.
    browser.get(f"http://rebind.test:{port}/page.html?service=")
    page_shows(browser, lambda s: s["message"].startswith("The card service did not answer"),
               "the page to find no card service at its own server")
    # The name's server goes away and the service comes up behind the same
    # name and port: to the page, its own origin now answers from the service.
    page.close()
    service = ctx.service("http://127.0.0.1:1", port=port)
    seen = browser.async_script("""
        const done = arguments[0];
        const events = new Promise((resolve) => {
            const source = new EventSource("/events");
            source.addEventListener("card", (event) => resolve("card event: " + event.data));
            source.onerror = () => { if (source.readyState === EventSource.CLOSED) resolve("closed"); };
        });
        fetch("/card").then(async (answer) => ({status: answer.status, body: await answer.text()}),
                            (error) => ({error: String(error)}))
            .then(async (card) => done({card, events: await events}));
        """)
    print("  the rebound page saw:", seen, flush=True)
    check(seen["card"].get("status") == 421, f"GET /card by the rebound name gave {seen['card']}")
    check(ctx.han["id"] not in seen["card"]["body"], "the rebound page got the card")
    check(seen["events"] == "closed", f"EventSource by the rebound name gave {seen['events'][:200]}")
    # The client's retries reach the service by the rebound name and are refused as well.
    answers = service.wait_for_requests({"/card": 1, "/events": 1, "/ws": 1})
    press(browser, "read")
    state = page_shows(browser, lambda s: s["message"].startswith("The card service did not answer"),
                       "the page's own read to fail")
    check(state["name"] == "" and client_state(browser) == "unreachable", f"the rebound page showed {state}")
    check({status for _, status in answers} == {421}, f"the service answered {answers}")
    check(not ctx.reader.log.snapshot(), "the reader was called for a rebound name")


def public_page(ctx):
    """A page the browser takes for a public one reaches the service only once the permission is granted."""
    page = ctx.page_server()
    origin = f"http://127.0.0.1:{page.port}"
    service = ctx.service(origin)
    ctx.public_port = page.port
    browser = ctx.browser()
    # The page's own stream would wait on the same permission; this case reads by hand.
    browser.get(f"{origin}/page.html?service=http://127.0.0.1:1")

    # Chromium refuses at once; Firefox once its unanswered prompt closes.
    before = browser.async_script(READ_CARD, service.url + "/card")
    check("error" in before, f"the public page read the card without the permission: {before}")
    browser.grant_loopback(origin)
    after = browser.async_script(READ_CARD, service.url + "/card")
    check(after.get("status") == 200 and after["card"]["id_number"] == ctx.han["id"],
          f"with the permission granted, GET /card gave {after}")
    answers = service.wait_for_requests({"/card": 1})
    check(answers == [("/card", 200)], f"the blocked request reached the service: {answers}")


def client_state(browser):
    return browser.script("return globalThis.cards ? cards.state : null;")


def wait_state(browser, state):
    try:
        return poll(lambda: client_state(browser) == state, f"the client's state {state!r}")
    except Failure as failure:
        raise Failure(f"{failure}; it is {client_state(browser)!r}, the page says {browser.script(PAGE_STATE)['message']!r}")


def unused_port():
    with socket.create_server(("127.0.0.1", 0)) as probe:
        return probe.getsockname()[1]


# Resolves with the client's answer to read() or reader(), or with its error.
CLIENT_CALL = """
const [call, options, done] = arguments;
cards[call](options).then((value) => done({value}),
                          (error) => done({error: String(error.message), status: error.status, code: error.code}));
"""


def client_states(ctx):
    """The client's states, each reached for real: unreachable, then open over a WebSocket as the service
    comes up (reconnection), its reads, its events, a stop, and refused."""
    page = ctx.page_server()
    origin = f"http://127.0.0.1:{page.port}"
    browser = ctx.browser()
    port = unused_port()
    browser.get(f"{origin}/page.html?service=http://127.0.0.1:{port}")
    wait_state(browser, "unreachable")
    check(client_state(browser) == "unreachable", "the state left unreachable with nothing listening")

    # The same page finds the service once it listens: no reload.
    service = ctx.service(origin, port=port)
    wait_state(browser, "open")
    check(browser.script("return cards.transport;") == "websocket", "the client is not on its WebSocket")
    state = page_shows(browser, lambda s: s["events"], "the card lying there to arrive as an event")
    check(re.fullmatch(rf"\d+ card {ctx.han['id']} {ctx.han['name']}", state["events"][0]), f"the events {state['events']}")
    read = browser.async_script(CLIENT_CALL, "read", {"photo": "base64"})
    check(read.get("value", {}).get("id_number") == ctx.han["id"] and read["value"]["photo"]["jpeg_base64"],
          f"read() gave {str(read)[:300]}")
    reader = browser.async_script(CLIENT_CALL, "reader", None)
    check(isinstance(reader.get("value", {}).get("functions"), dict), f"reader() gave {reader}")
    # Fingerprints are refused by a service started without --allow-fingerprint: the service's own answer.
    refused = browser.async_script(CLIENT_CALL, "read", {"fingerprint": True})
    check(refused.get("status") == 403 and refused.get("error"), f"a fingerprint read gave {refused}")

    # A stop: the page hears the connection go, and a read fails rather than hangs.
    service.close()
    poll(lambda: client_state(browser) in ("connecting", "unreachable"), "the client to notice the stop")
    gone = browser.async_script(CLIENT_CALL, "read", {})
    check("error" in gone, f"a read with the service stopped gave {gone}")

    # A service that allows another page: refused, and the reader never asked.
    calls = len(ctx.reader.log.snapshot())
    other = ctx.service("http://127.0.0.1:1")
    browser.get(f"{origin}/page.html?service={other.url}")
    wait_state(browser, "refused")
    refused = browser.async_script(CLIENT_CALL, "read", {})
    check(refused.get("status") == 403, f"a refused page's read gave {refused}")
    check(len(ctx.reader.log.snapshot()) == calls, "the reader was called for a refused page")


def client_prompt(ctx):
    """A page the browser takes for a public one: asking while the browser holds the connection (Firefox),
    unreachable once the clerk blocks it, open once allowed — without a reload."""
    page = ctx.page_server()
    origin = f"http://127.0.0.1:{page.port}"
    service = ctx.service(origin)
    ctx.public_port = page.port
    ctx.prompt_timeout = 6000
    browser = ctx.browser()
    if isinstance(browser, Chromium):
        # Headless Chromium shows no prompt: Block is set as the clerk would.
        browser.grant_loopback(origin, "denied")
    browser.get(f"{origin}/page.html?service={service.url}")
    if isinstance(browser, Firefox):
        wait_state(browser, "asking")
    wait_state(browser, "unreachable")
    check(not service.requests(), f"a blocked page reached the service: {service.requests()}")
    browser.grant_loopback(origin)
    wait_state(browser, "open")
    read = browser.async_script(CLIENT_CALL, "read", {})
    check(read.get("value", {}).get("id_number") == ctx.han["id"], f"read() once allowed gave {str(read)[:300]}")


TABS = 12


def many_tabs(ctx):
    """Twelve tabs of one profile, each with its WebSocket: a card placed reaches every one, each reads,
    and a thirteenth tab's /health answers."""
    page = ctx.page_server()
    origin = f"http://127.0.0.1:{page.port}"
    service = ctx.service(origin)
    ctx.reader.command("remove")
    browser = ctx.browser()
    for tab in range(TABS):
        if tab:
            browser.new_tab()
        browser.get(f"{origin}/page.html?service={service.url}")
        wait_state(browser, "open")
        check(browser.script("return cards.transport;") == "websocket", f"tab {tab} is not on its WebSocket")
        browser.script("globalThis.heard = null; cards.on('card', () => { globalThis.heard ??= Date.now(); });")
    placed = browser.script("return Date.now();")
    ctx.reader.command("card " + os.path.join(ctx.cards, "han.card"))
    heard = []
    for tab in range(TABS):
        browser.switch(tab)
        heard.append(poll(lambda: browser.script("return globalThis.heard;"), f"tab {tab} to hear the card"))
    reads = []
    for tab in range(TABS):
        browser.switch(tab)
        started = time.monotonic()
        read = browser.async_script(CLIENT_CALL, "read", {})
        reads.append(time.monotonic() - started)
        check(read.get("value", {}).get("id_number") == ctx.han["id"], f"tab {tab}'s read gave {str(read)[:300]}")
    browser.new_tab()
    browser.get(f"{origin}/page.html?service=http://127.0.0.1:1")
    health = browser.async_script(READ_CARD, service.url + "/health")
    check(health.get("status") == 200, f"the thirteenth tab's /health gave {health}")
    print(f"  the card reached the last of {TABS} tabs {max(heard) - placed} ms after it was placed;"
          f" the slowest read took {max(reads):.3f} s", flush=True)


def many_tabs_event_stream(ctx):
    """What the README tells page developers: twelve tabs with an event stream each hold every
    connection the browser keeps to the service, and a thirteenth request waits."""
    page = ctx.page_server()
    origin = f"http://127.0.0.1:{page.port}"
    service = ctx.service(origin)
    browser = ctx.browser()
    for tab in range(TABS):
        if tab:
            browser.new_tab()
        browser.get(f"{origin}/page.html?service=http://127.0.0.1:1")
        browser.script("cards.close(); globalThis.stream = new EventSource(arguments[0] + '/events');", service.url)
    streams = service.wait_for_requests({"/events": 6})
    check(len(streams) == 6, f"the browser opened {len(streams)} event streams, not its six connections")
    browser.script("globalThis.health = 'waiting'; fetch(arguments[0] + '/health').then(() => { health = 'answered'; });",
                   service.url)
    # Nothing can prove a request will never go out; two seconds without it is what the README describes.
    time.sleep(2)
    check(browser.script("return health;") == "waiting", "a request beside twelve event streams was answered")
    check(not service.requests("/health"), "the request beside twelve event streams reached the service")


# Where each browser reads a machine's policies: Chromium's managed directory,
# Firefox's system directory (Debian's ESR takes /etc/firefox-esr; the upstream
# build /etc/firefox).
POLICY_FILES = {
    "Chromium": ["/etc/chromium/policies/managed/cardreader.json"],
    "Firefox": ["/etc/firefox-esr/policies/policies.json", "/etc/firefox/policies/policies.json"],
}


def overlay_etc(work):
    """From here on, this process's mount namespace (made by main) sees /etc through an overlay,
    so the test may install policy files without touching the machine's own."""
    upper, scratch = os.path.join(work, "etc-upper"), os.path.join(work, "etc-work")
    os.makedirs(upper)
    os.makedirs(scratch)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o", f"lowerdir=/etc,upperdir={upper},workdir={scratch}",
                    "/etc"], check=True)


def managed_policy(ctx):
    """The policy `cardread --browser-policy` prints, installed where the browser reads it, lets the public
    page reach the service with no prompt and no grant; without it the browser holds the page back again."""
    page = ctx.page_server()
    origin = f"http://127.0.0.1:{page.port}"
    service = ctx.service(origin)
    ctx.public_port = page.port
    ctx.prompt_timeout = 6000
    overlay_etc(ctx.work)
    browser_name = "firefox" if ctx.kind is Firefox else "chromium"
    printed = subprocess.run([ctx.cardread, "--browser-policy", browser_name, "--allow-origin", origin],
                             capture_output=True, text=True, check=True).stdout
    print(f"  the {browser_name} policy:\n{printed}", flush=True)
    for path in POLICY_FILES[ctx.kind.name]:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as policy:
            policy.write(printed)

    browser = ctx.browser()
    browser.get(f"{origin}/page.html?service={service.url}")
    wait_state(browser, "open")
    read = browser.async_script(CLIENT_CALL, "read", {})
    check(read.get("value", {}).get("id_number") == ctx.han["id"], f"under the policy, read() gave {str(read)[:300]}")
    browser.quit()

    for path in POLICY_FILES[ctx.kind.name]:
        os.remove(path)
    served = len(service.requests())
    browser = ctx.browser()
    browser.get(f"{origin}/page.html?service={service.url}")
    wait_state(browser, "asking" if ctx.kind is Firefox else "unreachable")
    check(len(service.requests()) == served, f"without the policy the page reached the service: {service.requests()}")


CASES = {
    "managed-policy": managed_policy,
    "client-states": client_states,
    "client-prompt": client_prompt,
    "many-tabs": many_tabs,
    "many-tabs-event-stream": many_tabs_event_stream,
    "allowed-page": allowed_page,
    "foreign-page": foreign_page,
    "rebinding-host": rebinding_host,
    "public-page": public_page,
}


class Context:
    """What a case starts, stopped in reverse order whatever the outcome."""

    def __init__(self, stack, kind, cardread, emulator, cards, page):
        self._stack = stack
        self._kind = kind
        self.kind = kind
        self._cardread = cardread
        self.cardread = cardread
        self.cards = cards
        with open(page, "rb") as file:
            self._page = file.read()
        with open(os.path.join(os.path.dirname(page), "cardreader-client.js"), "rb") as file:
            self._client = file.read()
        self.public_port = None
        # Milliseconds Firefox holds a request behind its unanswered prompt; longer than the
        # client's wait before it says "asking" where a case looks for that state.
        self.prompt_timeout = 1000
        self.lna_websocket = True
        self.han = card_fields(os.path.join(cards, "han.card"))
        self.korean = card_fields(os.path.join(cards, "korean.card"))
        self._work = stack.enter_context(tempfile.TemporaryDirectory(prefix="browser-test-"))
        self.work = self._work
        self.reader = ReaderEmulator(emulator, os.path.join(cards, "han.card"))
        stack.callback(self.reader.close)
        self.reader.wait_for_terminal()

    def on_close(self, callback):
        self._stack.callback(callback)

    def card_without_photo(self):
        """The built-in card's texts with no photo block: the decoder makes no picture."""
        path = os.path.join(self._work, "no-photo.card")
        with open(os.path.join(self.cards, "han.card"), encoding="utf-8") as card, \
                open(path, "w", encoding="utf-8") as copy:
            copy.writelines(line for line in card if not line.lstrip().startswith("photo"))
        return path

    def page_server(self):
        server = PageServer(self._page, self._client)
        self._stack.callback(server.close)
        return server

    def service(self, origin, port=0):
        photos = tempfile.mkdtemp(dir=self._work)
        service = CardService(self._cardread, self.reader.terminal, origin, photos, port)
        self._stack.callback(service.close)
        service.wait_until_serving()
        return service

    def browser(self, rebind=None):
        browser = self._kind(self, tempfile.mkdtemp(dir=self._work), rebind)
        self._stack.callback(browser.quit)
        return browser


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--firefox", metavar="NODE_MODULES_PARENT", help="run in Firefox with puppeteer-core from there")
    parser.add_argument("case", choices=CASES)
    for name in ("cardread", "emulator", "cards", "page"):
        parser.add_argument(name)
    args = parser.parse_args()
    kind = Chromium
    if args.firefox:
        kind, Firefox.modules = Firefox, args.firefox
    missing = kind.find()
    if missing:
        print(f"SKIP: {missing}")
        return SKIP
    if args.case == "managed-policy" and not os.environ.get("CARDREADER_OWN_MOUNTS"):
        # The policy goes where the browser reads it, in a mount namespace of
        # this test's own; made before any thread, as unshare needs.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            print("SKIP: installing a browser policy in a mount namespace needs root and unshare")
            return SKIP
        os.environ["CARDREADER_OWN_MOUNTS"] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv)
    try:
        with contextlib.ExitStack() as stack:
            CASES[args.case](Context(stack, kind, args.cardread, args.emulator, args.cards, args.page))
    except Failure as failure:
        # A failure while stopping must not hide the one that ended the case.
        while failure:
            print(f"FAIL: {failure}", flush=True)
            failure = failure.__context__ if isinstance(failure.__context__, Failure) else None
        return 1
    print(f"PASS in {kind.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
