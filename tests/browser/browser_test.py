"""Web pages in a real headless Chromium against `cardread --serve`, with the
reader emulator on a pseudo-terminal as the card reader.

Usage: browser_test.py CASE CARDREAD READER_EMULATOR CARDS_DIR
Exit status 0 passed, 1 failed, 77 skipped (no Chromium or chromedriver).
"""

import base64
import contextlib
import http.server
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.support.ui import WebDriverWait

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
    """A blank page on every path, so a test's script runs in the origin it chooses."""

    Page = b'<!doctype html><meta charset="utf-8"><title>front desk</title><body></body>'

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(PageServer.Page)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(PageServer.Page)

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        """Keeps its open connections, so that closing the server ends them too.

        Chromium opens spare connections ahead of need; one left open would
        answer a later request of the page after the server was meant to be gone."""
        daemon_threads = True

        def __init__(self, address, handler):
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

    def __init__(self):
        self._server = self.Server(("127.0.0.1", 0), self.Handler)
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


def find_browser():
    """Chromium and its driver on PATH (CARDREADER_CHROMIUM and CARDREADER_CHROMEDRIVER name others), or None."""
    chromium = shutil.which(os.environ.get("CARDREADER_CHROMIUM", "chromium"))
    driver = shutil.which(os.environ.get("CARDREADER_CHROMEDRIVER", "chromedriver"))
    return (chromium, driver) if chromium and driver else None


def start_browser(found, profile, extra_args):
    chromium, driver_path = found
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}", *extra_args]:
        options.add_argument(arg)
    # Chromium's sandbox refuses to start as root.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    browser = webdriver.Chrome(service=DriverService(driver_path), options=options)
    browser.set_script_timeout(DEADLINE)
    browser.set_page_load_timeout(DEADLINE)
    return browser


def wait_until(browser, script, what, *args):
    """Runs script in the page until it returns a true value, and returns that value."""
    try:
        return WebDriverWait(browser, DEADLINE).until(lambda b: b.execute_script(script, *args))
    except TimeoutException:
        raise Failure(f"waited {DEADLINE} s for {what}") from None


# Resolves with an <img>'s natural width once data (base64 JPEG) has loaded, 0 if it does not load.
SHOW_PHOTO = """
window.showPhoto = (base64) => new Promise((resolve) => {
    const img = document.createElement("img");
    img.onload = () => resolve(img.naturalWidth);
    img.onerror = () => resolve(0);
    img.src = "data:image/jpeg;base64," + base64;
    document.body.append(img);
});
"""

READ_CARD = SHOW_PHOTO + """
const [url, done] = arguments;
fetch(url).then(async (answer) => {
    const card = await answer.json();
    const width = card.photo && card.photo.jpeg_base64 ? await showPhoto(card.photo.jpeg_base64) : 0;
    done({status: answer.status, card, width});
}, (error) => done({error: String(error)}));
"""


def allowed_page(ctx):
    """The page named in --allow-origin reads the card with its photo and follows card and removed events."""
    page = ctx.page_server()
    origin = f"http://127.0.0.1:{page.port}"
    service = ctx.service(origin)
    browser = ctx.browser()
    browser.get(origin + "/desk")

    answer = browser.execute_async_script(READ_CARD, service.url + "/card?photo=base64")
    check(answer.get("status") == 200, f"GET /card from the allowed page gave {answer}")
    check(answer["card"]["id_number"] == ctx.han["id"] and answer["card"]["name"] == ctx.han["name"],
          f"GET /card gave another card: {answer['card']}")
    check(answer["width"] > 0, "the photo's data: URL did not decode to a picture")
    photo = base64.b64decode(answer["card"]["photo"]["jpeg_base64"])
    with open(answer["card"]["photo"]["jpg"], "rb") as written:
        check(photo == written.read(), "the JPEG in the answer is not the one written to the photo directory")

    browser.execute_script(SHOW_PHOTO + """
        window.received = [];
        const events = new EventSource(arguments[0]);
        for (const type of ["card", "removed"])
            events.addEventListener(type, async (event) => {
                const entry = {type, id: event.lastEventId, data: event.data};
                window.received.push(entry);
                if (type === "card") {
                    const card = JSON.parse(event.data);
                    entry.width = card.photo && card.photo.jpeg_base64 ? await showPhoto(card.photo.jpeg_base64) : 0;
                }
            });
        """, service.url + "/events?photo=base64")

    def received(count):
        return wait_until(browser, "return window.received.length >= arguments[0] && window.received.every("
                          "e => e.type !== 'card' || 'width' in e) && window.received",
                          f"{count} events on the allowed page", count)

    # The card already lies on the reader when the page subscribes.
    first = received(1)[0]
    check(first["type"] == "card" and f'"{ctx.han["id"]}"' in first["data"], f"the first event was {first}")
    check(first["width"] > 0, f"the card event's photo did not decode: {first['data'][:200]}")
    ctx.reader.command("remove")
    second = received(2)[1]
    check(second["type"] == "removed", f"lifting the card gave {second}")
    ctx.reader.command("card " + os.path.join(ctx.cards, "korean.card"))
    events = received(3)
    third = events[2]
    check(third["type"] == "card" and f'"{ctx.korean["id"]}"' in third["data"], f"the next card gave {third}")
    check(third["width"] > 0, "the second card's photo did not decode")
    ids = [e["id"] for e in events]
    check(all(i.isdigit() for i in ids) and ids == sorted(ids, key=int) and len(set(ids)) == 3,
          f"the events' ids are not a rising sequence: {ids}")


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
    """A page of another origin learns nothing, and the reader is never asked."""
    page = ctx.page_server()
    service = ctx.service(f"http://127.0.0.1:{page.port}")
    browser = ctx.browser()
    # localhost is a site of its own, apart from 127.0.0.1.
    browser.get(f"http://localhost:{page.port}/elsewhere")

    seen = browser.execute_async_script(PROBE_FOREIGN, service.url)
    print("  the foreign page saw:", seen, flush=True)
    check(seen["cors"].startswith("failed"), f"fetch gave the page {seen['cors'][:200]}")
    check(seen["noCors"] == "opaque 0 0" or seen["noCors"].startswith("failed"),
          f"a no-cors fetch gave the page {seen['noCors'][:200]}")
    check(seen["img"] == "failed", f"<img> gave the page {seen['img']}")
    check(seen["events"] == "closed", f"EventSource gave the page {seen['events'][:200]}")

    answers = service.wait_for_requests({"/card": 3, "/events": 1})
    check(len(answers) == 4 and all(status == 403 for _, status in answers),
          f"the service answered the foreign page with {answers}, not four 403s")
    check(not ctx.reader.log.snapshot(), "the reader was called for a foreign page")
    check(not os.listdir(service.photo_dir), f"photo files appeared: {os.listdir(service.photo_dir)}")


def rebinding_host(ctx):
    """A page whose host name now points at 127.0.0.1 reaches the service same-origin and gets 421."""
    page = ctx.page_server()
    port = page.port
    browser = ctx.browser("--host-resolver-rules=MAP rebind.test 127.0.0.1")
    browser.get(f"http://rebind.test:{port}/")
    # The name's server goes away and the service comes up behind the same
    # name and port: to the page, its own origin now answers from the service.
    page.close()
    service = ctx.service("http://127.0.0.1:1", port=port)
    seen = browser.execute_async_script("""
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
    # Chromium sends a request again on another connection after a 421.
    answers = service.wait_for_requests({"/card": 1, "/events": 1})
    check(set(answers) == {("/card", 421), ("/events", 421)}, f"the service answered {answers}")
    check(not ctx.reader.log.snapshot(), "the reader was called for a rebound name")


def public_page(ctx):
    """A page the browser takes for a public one reaches the service only once the permission is granted."""
    page = ctx.page_server()
    origin = f"http://127.0.0.1:{page.port}"
    service = ctx.service(origin)
    browser = ctx.browser(f"--ip-address-space-overrides=127.0.0.1:{page.port}=public")
    browser.get(origin + "/desk")

    before = browser.execute_async_script(READ_CARD, service.url + "/card")
    check("error" in before, f"the public page read the card without the permission: {before}")
    browser.execute_cdp_cmd("Browser.setPermission", {
        "origin": origin, "permission": {"name": "loopback-network"}, "setting": "granted"})
    after = browser.execute_async_script(READ_CARD, service.url + "/card")
    check(after.get("status") == 200 and after["card"]["id_number"] == ctx.han["id"],
          f"with the permission granted, GET /card gave {after}")
    answers = service.wait_for_requests({"/card": 1})
    check(answers == [("/card", 200)], f"the blocked request reached the service: {answers}")


CASES = {
    "allowed-page": allowed_page,
    "foreign-page": foreign_page,
    "rebinding-host": rebinding_host,
    "public-page": public_page,
}


class Context:
    """What a case starts, stopped in reverse order whatever the outcome."""

    def __init__(self, stack, browser, cardread, emulator, cards):
        self._stack = stack
        self._browser = browser
        self._cardread = cardread
        self.cards = cards
        self.han = card_fields(os.path.join(cards, "han.card"))
        self.korean = card_fields(os.path.join(cards, "korean.card"))
        self._work = stack.enter_context(tempfile.TemporaryDirectory(prefix="browser-test-"))
        self.reader = ReaderEmulator(emulator, os.path.join(cards, "han.card"))
        stack.callback(self.reader.close)
        self.reader.wait_for_terminal()

    def page_server(self):
        server = PageServer()
        self._stack.callback(server.close)
        return server

    def service(self, origin, port=0):
        photos = tempfile.mkdtemp(dir=self._work)
        service = CardService(self._cardread, self.reader.terminal, origin, photos, port)
        self._stack.callback(service.close)
        service.wait_until_serving()
        return service

    def browser(self, *extra_args):
        browser = start_browser(self._browser, tempfile.mkdtemp(dir=self._work), extra_args)
        self._stack.callback(browser.quit)
        return browser


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in CASES:
        print(f"usage: {sys.argv[0]} {{{'|'.join(CASES)}}} CARDREAD READER_EMULATOR CARDS_DIR", file=sys.stderr)
        return 64
    case, cardread, emulator, cards = sys.argv[1:]
    browser = find_browser()
    if not browser:
        print("SKIP: chromium and chromedriver are needed (packages chromium, chromium-driver)")
        return SKIP
    try:
        with contextlib.ExitStack() as stack:
            CASES[case](Context(stack, browser, cardread, emulator, cards))
    except Failure as failure:
        # A failure while stopping must not hide the one that ended the case.
        while failure:
            print(f"FAIL: {failure}", flush=True)
            failure = failure.__context__ if isinstance(failure.__context__, Failure) else None
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
