#!/usr/bin/python3
"""scripts/run as a newcomer meets it: the script itself (its demo data files and brand file, as
root in namespaces of its own) on an Xvfb of this test's own, with the GUI driver loaded into the
application. Signed in as the demo account, every screen the running app reaches is visited: no
visible text ends in "-text" or is a raw text key, no update alert, every web page opened has a
title and a body, the customer-service button opens its page; Start with the test game running
carries its traffic through the relay, Stop ends it. A screenshot of each screen goes to
<build>/screenshots/run/. Then Ctrl-C as a user presses it (SIGINT to the script's process group),
signed in and, in a second run, with the quit alert open: within 10 s every process the script
started has ended and its namespaces and install are gone.
Usage: scripts_run_demo.py BUILD_DIR"""
import atexit, json, os, re, shutil, signal, socket, subprocess, sys, tempfile, time, zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))


def skip(why):
    print(f"[  SKIPPED ] {why}")
    sys.exit(0)


if os.geteuid() != 0:
    skip("needs root: scripts/run builds network namespaces and a root-owned install")
for tool in ("ip", "Xvfb"):
    if shutil.which(tool) is None:
        skip(f"{tool} is not installed")
build = os.path.abspath(sys.argv[1])
plugin_dir = os.path.join(build, "gui-driver")
if not os.path.exists(os.path.join(plugin_dir, "generic", "libgelmora_gui_driver.so")):
    print("FAIL: the GUI driver is not built")
    sys.exit(1)
shots = os.path.join(build, "screenshots", "run")
shutil.rmtree(shots, ignore_errors=True)
os.makedirs(shots)
work = tempfile.mkdtemp(prefix="gelmora-run-demo.")
os.chmod(work, 0o755)
run_dir = os.path.join(work, "run")
sock_path = os.path.join(work, "driver.sock")
failures = []
xvfb = None
script = None
log_file = None


def note(why):
    print(f"FAIL: {why}")
    failures.append(why)


def check(cond, why):
    if not cond:
        note(why)
    return cond


installs = []


def descendants(root):
    """The living processes below root, by their parent links in /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def in_namespaces(names):
    """Processes inside the given network namespaces."""
    pids = []
    for name in names:
        out = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True)
        pids += [int(p) for p in out.stdout.split()]
    return pids


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


started_pids = set()


def snapshot():
    """Remembers every process this test's scripts/run has started so far: those below it, those
    in its namespaces and those run from its install (daemons leave the script's tree)."""
    if script and script.poll() is None:
        started_pids.update(descendants(script.pid))
    started_pids.update(in_namespaces(namespaces(tag)))
    started_pids.update(by_path())


def by_path():
    """Processes run from this test's run folder or install (no other test uses those paths)."""
    pattern = "|".join(re.escape(p) + "/" for p in [run_dir] + installs)
    out = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True).stdout.split()
    return {int(p) for p in out if int(p) != os.getpid()}


def ours():
    """Processes of this test's scripts/run still alive: the ones it was seen to start, and any
    run from its install. Other tests' stand-ins, started from the same build, are not ours."""
    return sorted(str(p) for p in (started_pids | by_path()) if alive(p))


def namespaces(tag):
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [l.split()[0] for l in out.splitlines() if l.startswith(tag)]


def finish(code):
    if script and script.poll() is None:
        try:
            os.killpg(script.pid, signal.SIGTERM)
            script.wait(timeout=30)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(script.pid, signal.SIGKILL)
    if xvfb and xvfb.poll() is None:
        xvfb.terminate()
        xvfb.wait()
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(code)


def fatal(why):
    note(why)
    if log_file and os.path.exists(log_file):
        print(open(log_file, errors="replace").read()[-6000:])
    finish(1)


def leave_nothing():
    """Whatever way the test ends, its X server and scripts/run go with it."""
    if script and script.poll() is None:
        try:
            # Its own clean-up removes namespaces and install; KILL only when that hangs.
            os.killpg(script.pid, signal.SIGTERM)
            script.wait(timeout=30)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            os.killpg(script.pid, signal.SIGKILL)
    if xvfb and xvfb.poll() is None:
        xvfb.kill()


atexit.register(leave_nothing)

# An X server of our own: its display number comes back on a pipe once it is ready. The server
# writes the number and its newline in two writes and ends when the second finds the pipe closed,
# so the pipe is read up to the newline (closed after the first, 1 run in 3 beside the suite).
xvfb_log = os.path.join(work, "xvfb.log")
r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                         "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                        stderr=open(xvfb_log, "ab"))
os.close(w)
answer = b""
while not answer.endswith(b"\n"):
    chunk = os.read(r, 32)
    if not chunk:
        break
    answer += chunk
os.close(r)
display = answer.decode().strip()
if not display:
    fatal("Xvfb did not start: " + open(xvfb_log, errors="replace").read()[-2000:])

# The program links open in: records the address and fetches the page, as a browser would.
browser = os.path.join(work, "browser")
with open(browser, "w") as f:
    f.write(f"""#!/usr/bin/env python3
import sys, urllib.request
with open("{work}/browser.log", "a") as log:
    log.write(sys.argv[1] + "\\n")
page = urllib.request.urlopen(sys.argv[1], timeout=10).read()
with open("{work}/browser-page.html", "wb") as out:
    out.write(page)
""")
os.chmod(browser, 0o755)


def start_script(name):
    """scripts/run --no-build in a process group of its own; waits for the driver."""
    global script, log_file
    env = {k: v for k, v in os.environ.items() if k not in ("SUDO_USER", "DBUS_SESSION_BUS_ADDRESS")}
    env.update(DISPLAY=f":{display}", GELMORA_RUN_BUILD=build, GELMORA_RUN_DIR=run_dir,
               QT_PLUGIN_PATH=plugin_dir, QT_QPA_GENERIC_PLUGINS=f"gelmoraguidriver:{sock_path}",
               QT_QPA_PLATFORM="xcb", QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu",
               GELMORA_UI_TIME_SCALE="0.2", BROWSER=browser, LANGUAGE="en", LANG="C.UTF-8")
    env.pop("XAUTHORITY", None)
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    log_file = os.path.join(work, f"{name}.log")
    script = subprocess.Popen([os.path.join(ROOT, "scripts", "run"), "--no-build"], cwd=ROOT,
                              env=env, stdout=open(log_file, "w"), stderr=subprocess.STDOUT,
                              start_new_session=True)
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline and script.poll() is None:
        if os.path.exists(sock_path):
            try:
                conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                conn.connect(sock_path)
                conn.settimeout(90)
                return conn
            except OSError:
                pass
        time.sleep(0.1)
    fatal(f"{name}: the driver never listened (Xvfb :{display} "
          f"{'running' if xvfb.poll() is None else f'ended with {xvfb.returncode}'}; its log: "
          f"{open(xvfb_log, errors='replace').read()[-1500:]})")


class Driver:
    def __init__(self, conn):
        self.conn = conn
        self.reader = conn.makefile("rb")

    def cmd(self, **c):
        self.conn.sendall(json.dumps(c).encode() + b"\n")
        line = self.reader.readline()
        if not line:
            fatal("the driver closed the connection")
        return json.loads(line)

    def wait(self, path, what="visible", timeout=20000, **extra):
        return self.cmd(cmd="wait", path=path, what=what, timeout_ms=timeout, **extra)["ok"]

    def click(self, path):
        return self.cmd(cmd="click", path=path)["ok"]

    def js(self, path, script):
        r = self.cmd(cmd="js", path=path, script=script)
        return r.get("value") if r["ok"] else None


def until(what, seconds):
    """What answers truthy, polled until the deadline."""
    deadline = time.monotonic() + seconds
    while True:
        v = what()
        if v or time.monotonic() > deadline:
            return v
        time.sleep(0.1)


def pixel(file, x, y):
    """The RGB of one pixel of a PNG as Qt saves it (8-bit RGB or RGBA, not interlaced)."""
    data = open(file, "rb").read()
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + 4], "big")
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, depth, colour = int.from_bytes(body[:4], "big"), body[8], body[9]
            bpp = {2: 3, 6: 4}[colour]
        elif kind == b"IDAT":
            idat += body
        pos += n + 12
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    for row in range(y + 1):
        f = raw[row * (stride + 1)]
        line = bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p_ = a + b - c
                pa, pb, pc = abs(p_ - a), abs(p_ - b), abs(p_ - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
    return tuple(prev[x * bpp:x * bpp + 3])


def shot(d, name, path=".TsWindow", web_at=None, screen=True):
    """A screenshot as the display shows it; with web_at=(x, y) taken again until the page has
    painted there (the demo pages' header is blue-violet, an unpainted page white)."""
    file = os.path.join(shots, name)
    def take():
        r = d.cmd(cmd="grab", path=path, file=file, screen=screen)
        return r["ok"]
    if web_at and len(web_at) == 3:
        # The page's next two frames drawn: whatever its scripts put in is on the display.
        view = web_at[2]
        d.js(view, "window.__drawn = false; requestAnimationFrame(() => "
                   "requestAnimationFrame(() => { window.__drawn = true; })); 1")
        check(until(lambda: d.js(view, "window.__drawn === true"), 10), f"{name}: not drawn")
        web_at = web_at[:2]
    if not check(take(), f"{name}: no screenshot"):
        return
    # Fades and slides over: two grabs in a row the same.
    last = [open(file, "rb").read()]
    def settled():
        if not take():
            return False
        now = open(file, "rb").read()
        same = now == last[0]
        last[0] = now
        return same
    check(until(settled, 10), f"{name}: the screen never settled")
    if web_at:
        # The header's left end is blue-violet: blue well above red.
        check(until(lambda: take() and (lambda p: p[2] - p[0] > 80)(pixel(file, *web_at)), 15),
              f"{name}: the page never painted")


# Raw text keys look like "top_up_button": lower-case words joined by "_", no blank.
RAW_KEY = re.compile(r"[a-z0-9]+(_[a-z0-9]+)+")


def check_texts(d, screen):
    r = d.cmd(cmd="texts")
    if not check(r["ok"], f"{screen}: texts: {r}"):
        return
    for win in r["windows"]:
        check(win["class"] != "QMessageBox" or screen.endswith("alert"),
              f"{screen}: an alert is open")
    for t in r["texts"]:
        for shown in (t["text"], t.get("full", "")):
            check(not shown.strip().endswith("-text"),
                  f"{screen}: {t['class']} {t['name']} shows a placeholder: {shown!r}")
            check(not RAW_KEY.fullmatch(shown.strip()),
                  f"{screen}: {t['class']} {t['name']} shows a raw text key: {shown!r}")
            check("too old" not in shown and "过低" not in shown, f"{screen}: update alert")


def check_page(d, path, screen, title=None):
    """The web view at `path` finished a page with a title and a body text."""
    def loaded():
        v = d.js(path, "document.readyState == 'complete' ? JSON.stringify([document.title, "
                       "document.body ? document.body.innerText.trim().length : 0, "
                       "location.href]) : ''")
        return json.loads(v) if v else None
    page = until(lambda: (lambda p: p if p and p[0] and p[1] > 0 else None)(loaded()), 20)
    if not check(page, f"{screen}: the page at {path} stayed blank: {loaded()}"):
        return None
    if title:
        check(page[0] == title, f"{screen}: page title {page[0]!r}, not {title!r}")
    return page


def close_window(d, path):
    d.cmd(cmd="close", path=path)
    check(d.wait(path, "hidden", 10000), f"{path} did not close")


# ---- the first run: every screen, Start and Stop, Ctrl-C signed in ----
d = Driver(start_script("first"))
out = open(log_file).read()
m = re.search(r"namespaces (gelmora-run-\d+)-client", out)
until(lambda: re.search(r"namespaces (gelmora-run-\d+)-client", open(log_file).read()), 10)
m = re.search(r"namespaces (gelmora-run-\d+)-client", open(log_file).read())
if not m:
    fatal("scripts/run did not name its namespaces (not run in namespaces?)")
tag = m.group(1)

if not d.wait(".TsWindow/.OXLoginViewController", "visible", 90000):
    fatal("no login screen")
# The start-up answer is in before anything is judged: no update alert after it.
until(lambda: "/parameters/startup" in open(os.path.join(run_dir, "logs", "account")).read(), 20)
check(d.wait(".QMessageBox", "hidden", 3000), "an alert over the login screen")
check_texts(d, "login")
shot(d, "01-login.png")

d.cmd(cmd="type", path="emailField/textField", text="demo@gelmora.test")
d.cmd(cmd="type", path="passwordField/textField", text="demo1234")
d.click("loginButton")
if not d.wait(".TsAccelerateViewController/goButton", "visible", 30000):
    fatal("not signed in")
check(until(lambda: "Tokyo" in (d.cmd(cmd="text", path="lineLabel").get("text") or ""), 20),
      "the line label never named Tokyo")
check(d.wait("goButton", "text", 10000, equals="Start"), "go button does not read Start")
# The privileges and the picture news are in once their values are.
until(lambda: d.cmd(cmd="texts")["ok"] and any(
    t.get("full") == "50 GB" for t in d.cmd(cmd="texts")["texts"]), 15)
check_texts(d, "acceleration")
shot(d, "02-acceleration.png")

# The line window: real countries and cities, a locked one says by which package.
d.click("lineButton")
if check(d.wait(".HLChooseLineVC/lineCell0", "visible", 20000), "no line window"):
    check(d.cmd(cmd="text", path=".HLChooseLineVC/lineCell0/titleTF").get("text") == "Japan-Tokyo",
          "first line is not Japan-Tokyo")
    check_texts(d, "lines")
    shot(d, "03-lines.png", ".HLChooseLineVC", screen=False)
    close_window(d, ".HLChooseLineVC")

# Customer service opens the brand's chat page in the browser.
d.click("topButton0")
browsed = until(lambda: os.path.exists(f"{work}/browser-page.html"), 15)
if check(browsed, "the customer-service button opened nothing"):
    url = open(f"{work}/browser.log").read().split()[0]
    check(url.endswith("/support/chat"), f"customer service opened {url}")
    page = open(f"{work}/browser-page.html", errors="replace").read()
    check("<title>Customer service</title>" in page and "How can we help" in page,
          "the chat page is not the chat page")

# Settings panel.
d.click("topButton2")
if check(d.wait("TsSettingView", "visible", 10000), "no settings panel"):
    check_texts(d, "settings")
    shot(d, "04-settings.png")
    d.click("TsSettingView/closeButton") or d.click("closeSettingBtn")
    d.wait("TsSettingView", "hidden", 5000)

# Start: the recommend page opens; the listed test game goes through the relay.
d.click(".TsAccelerateViewController/goButton")
if not d.wait("goButton", "text", 90000, equals="Stop"):
    fatal("acceleration did not start")
check(until(lambda: "100" in (d.cmd(cmd="text", path="percentLabel").get("text") or ""), 20),
      "the dial never reached 100%")
if check(d.wait(".gelmora::app::WebWindow", "visible", 15000), "no recommend window after Start"):
    check_page(d, ".gelmora::app::WebWindow/.QWebEngineView", "recommend", "Recommended for you")
    shot(d, "06-recommend.png", ".gelmora::app::WebWindow",
         web_at=(20, 60, ".gelmora::app::WebWindow/.QWebEngineView"))
    close_window(d, ".gelmora::app::WebWindow")
check(d.wait("locationTF", "text", 15000), "no address line")
check_texts(d, "accelerated")
shot(d, "05-accelerated.png")
game = subprocess.run(["ip", "netns", "exec", f"{tag}-client",
                       os.path.join(build, "tests/system/tamsel/games/tslgame"),
                       "--udp", "203.0.113.10:7000", "--dns", "203.0.113.53", "game.example.test"],
                      capture_output=True, text=True, timeout=60)
check(game.returncode == 0 and "a=203.0.113.10" in game.stdout,
      f"the test game: {game.returncode} {game.stdout} {game.stderr}")
frames = [json.loads(l) for l in open(os.path.join(run_dir, "logs", "relay-frames.jsonl"))
          if l.strip()] if os.path.exists(os.path.join(run_dir, "logs", "relay-frames.jsonl")) else []
check(any(f.get("type") == 400 for f in frames), f"the relay carried no game frame ({len(frames)})")

# Stop: the session's feedback page.
d.click("goButton")
check(d.wait("goButton", "text", 20000, equals="Start"), "acceleration did not stop")
feedback = until(lambda: next((p for p in (".gelmora::app::TsFeedbackWindow", ".gelmora::app::WebWindow")
                               if d.cmd(cmd="find", path=p).get("visible")), None), 15)
if check(feedback, "no feedback page after Stop"):
    check_page(d, f"{feedback}/.QWebEngineView", "feedback", "How was this session?")
    shot(d, "07-feedback.png", feedback, web_at=(20, 60, f"{feedback}/.QWebEngineView"))
    close_window(d, feedback)

# The menu's shop: the store's products; "Buy" on the page goes the purchase road.
d.click("menuButton_shop")
if check(d.wait(".TsIAPShopViewController", "visible", 15000), "no shop"):
    shop = ".TsIAPShopViewController/.QWebEngineView"
    check_page(d, shop, "shop", "Top up")
    check(until(lambda: d.js(shop, "document.querySelectorAll('#products .card').length") == 3,
                15), "the top-up page does not list the store's three products")
    check_texts(d, "shop")
    shot(d, "08-shop.png", web_at=(120, 10, shop))
    d.js(shop, "document.getElementById('buy-month').click(); 1")
    # The store asks first, and says when it has taken the payment.
    if check(d.wait("storePaymentSheet/storeBuyButton", "visible", 20000),
             "the store asked nothing before paying"):
        shot(d, "08b-store-confirm.png", "storePaymentSheet")
        d.click("storePaymentSheet/storeBuyButton")
        if check(d.wait("storePaymentDone/storeDoneButton", "visible", 20000),
                 "no notice of the payment taken"):
            d.click("storePaymentDone/storeDoneButton")
    check(until(lambda: "/iap/finish-payment" in
                open(os.path.join(run_dir, "logs", "account")).read(), 30),
          "the page's Buy never reached the service's receipt check")

# The account page: the bought package, the picture news.
d.click("menuButton_profile")
if check(d.wait("payButton", "visible", 10000), "no account page"):
    check(d.wait("packTypeTF", "property", 20000, name="fullText", equals="Monthly pass"),
          "the account page does not show the package just bought")
    check_texts(d, "account")
    shot(d, "09-account.png")

    d.click("vipButton")
    if check(d.wait(".TsUserCenterWC", "visible", 10000), "no member centre"):
        until(lambda: any(t.get("full") == "All lines" for t in d.cmd(cmd="texts")["texts"]), 10)
        check_texts(d, "member centre")
        shot(d, "10-member-centre.png", ".TsUserCenterWC")
        close_window(d, ".TsUserCenterWC")

    for button, title, name in (("orderButton", "My orders", "11-orders.png"),
                                ("helpButton", "Help", "12-help.png")):
        d.click(button)
        if check(d.wait(".gelmora::app::WebWindow", "visible", 10000), f"{button} opened no window"):
            check_page(d, ".gelmora::app::WebWindow/.QWebEngineView", button, title)
            if button == "orderButton":
                # The account's own orders: the package just bought, paid, first; then the
                # demo account's earlier ones.
                rows = until(lambda: d.js(".gelmora::app::WebWindow/.QWebEngineView",
                                          "document.getElementById('orders').hidden ? '' : "
                                          "document.getElementById('orders').innerText"), 15)
                lines = (rows or "").strip().split("\n")
                today = time.strftime("%Y-%m-%d", time.gmtime())
                check(len(lines) == 4 and lines[1].endswith(f"\tMonthly pass\t¥25.00\t{today}")
                      and lines[2].startswith("D20261102-0042\tSeason pass"),
                      f"the orders page does not list the package bought first: {rows!r}")
            shot(d, name, ".gelmora::app::WebWindow",
                 web_at=(20, 60, ".gelmora::app::WebWindow/.QWebEngineView"))
            close_window(d, ".gelmora::app::WebWindow")

    # The shop sheet over the account page.
    d.click("payButton")
    if check(d.wait(".QDialog/.TsIAPShopViewController", "visible", 15000), "no shop sheet"):
        sheet = ".QDialog/.TsIAPShopViewController/.QWebEngineView"
        check_page(d, sheet, "shop sheet", "Top up")
        check(until(lambda: d.js(sheet, "document.querySelectorAll('#products .card').length")
                    == 3, 15), "the shop sheet does not list the store's three products")
        check_texts(d, "shop sheet")
        shot(d, "13-shop-sheet.png", ".QDialog", web_at=(20, 10, sheet))
        d.cmd(cmd="key", path=".QDialog", key="Escape")
        d.wait(".QDialog", "hidden", 5000)

# Ctrl-C while signed in: within 10 s everything is gone.
def ctrl_c(name):
    started_pids.clear()
    snapshot()
    started = time.monotonic()
    os.killpg(script.pid, signal.SIGINT)
    gone = until(lambda: script.poll() is not None and not ours() and not namespaces(tag)
                 and not any(os.path.exists(p) for p in installs), 10)
    took = time.monotonic() - started
    check(gone, f"{name}: 10 s after Ctrl-C: script {script.poll()}, processes {ours()}, "
                f"namespaces {namespaces(tag)}")
    print(f"{name}: everything ended {took:.1f} s after Ctrl-C")
    if not gone:
        subprocess.run(["ps", "-o", "pid,args", "-p", ",".join(ours()) or "1"])


installs = [l.split()[-1] for l in open(log_file) if "application installed in" in l]
ctrl_c("signed in")

# ---- the second run: Ctrl-C with the quit alert open ----
d = Driver(start_script("second"))
until(lambda: re.search(r"namespaces (gelmora-run-\d+)-client", open(log_file).read()), 10)
m = re.search(r"namespaces (gelmora-run-\d+)-client", open(log_file).read())
tag = m.group(1) if m else "gelmora-run-none"
installs = [l.split()[-1] for l in open(log_file) if "application installed in" in l]
if d.wait(".TsWindow/.OXLoginViewController", "visible", 90000):
    d.cmd(cmd="key", path=".TsWindow", key="Q", ctrl=True)
    if check(d.wait(".QMessageBox", "visible", 10000), "no quit alert"):
        shot(d, "14-quit-alert.png", ".QMessageBox")
        ctrl_c("alert open")
else:
    note("second run: no login screen")

if failures:
    print(open(log_file, errors="replace").read()[-4000:])
    print(f"{len(failures)} failure(s)")
    finish(1)
print("PASS")
finish(0)
