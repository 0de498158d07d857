#!/usr/bin/python3
"""The web interface's pages in headless Chromium, one scenario a run.

    web_browser.py SCENARIO BASE_URL SCRATCH ARTIFACTS [key=value...]

BASE_URL is the interface's address ("https://127.0.0.1:8447"), SCRATCH a
directory of the test's own (Chromium's profile goes there), ARTIFACTS the
directory that gets a screenshot and the page's source when the scenario
fails. The values name secrets, passwords and the texts a scenario expects;
"screenshots=DIR" saves a screenshot of every page shown; "exit=yes" makes the
whole installation end the installer through the footer's link in place of
its closing logout.
Prints "PASS" as its last line when the scenario held; any failure ends
with a message and exit status 1.
"""

import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import traceback

from selenium import webdriver
from selenium.common.exceptions import (NoAlertPresentException, NoSuchElementException,
                                        StaleElementReferenceException, TimeoutException, WebDriverException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait


# How long a step waits for what it needs (a page, an element, an answer)
# before it fails: long, since the machine may be busy with other work. The
# job itself gets JOB_SECONDS.
PATIENCE = 300
JOB_SECONDS = 900


class Failure(Exception):
    pass


class PatientService(Service):
    """chromedriver, given PATIENCE seconds to listen: Selenium's own start
    gives up after half a minute, which a busy machine may need."""

    def start(self):
        try:
            super().start()
            return
        except WebDriverException:
            if self.process is None or self.process.poll() is not None:
                raise
        until = time.monotonic() + PATIENCE
        while not self.is_connectable():
            self.assert_process_still_running()
            if time.monotonic() > until:
                raise WebDriverException("chromedriver does not listen after %d seconds" % PATIENCE)
            time.sleep(0.5)


def check(condition, message):
    if not condition:
        raise Failure(message)


# What each page shows once its data has arrived: its content, or a failure.
CONTENT = {
    "summary": "#summary, #selfupgrade, #server-warning, #source-refused, #errorbox",
    "preferences": "#preferences, #errorbox",
    "iup": "#products-form, #server-warning, #source-refused, #errorbox",
    "select_components": "#components-form, #errorbox",
    "update_components": "#components-form, #errorbox",
    "add_components": "#components-form, #errorbox",
    "cp": "#settings-form, #errorbox",
    "install_progress": "#progress, #errorbox",
}


class Browser:
    def __init__(self, base, scratch, shots=""):
        self.base = base.rstrip("/")
        # The test's own directory (Chromium's profile, stand-ins' files).
        self.scratch = scratch
        # With a directory: a screenshot of every page shown, numbered.
        self.shots = shots
        self.shot = 0
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                         "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                         # Nothing but the pages under test: the browser's
                         # own services would only try the closed network
                         # again and again, or work for nobody.
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--disable-default-apps", "--disable-domain-reliability", "--disable-breakpad",
                         "--disable-client-side-phishing-detection", "--no-pings", "--mute-audio",
                         "--metrics-recording-only", "--password-store=basic",
                         "--disable-features=Translate,OptimizationHints,MediaRouter",
                         "--user-data-dir=" + os.path.join(scratch, "chromium-profile"),
                         "--window-size=1280,1600"):
            options.add_argument(argument)
        options.accept_insecure_certs = True
        # The console's messages, among them every address that failed to
        # load.
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = PatientService("/usr/bin/chromedriver", log_path=os.path.join(scratch, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(PATIENCE)
        self.driver.set_script_timeout(PATIENCE)

    def quit(self):
        self.driver.quit()

    def get(self, path):
        self.driver.get(self.base + path)

    def wait(self, condition, seconds=PATIENCE, what="the page"):
        def tolerant(driver):
            # Chromium answers an element of a page being replaced, between
            # the find and the read, with a bare inspector error, and a
            # script run while the page navigates with a time-out (on a busy
            # machine, a bare "timeout" of the renderer): not yet. The wait's
            # own bound still ends it.
            try:
                return condition(driver)
            except TimeoutException:
                return False
            except WebDriverException as e:
                if "does not belong to the document" in str(e) or "loader has changed" in str(e):
                    return False
                raise
        try:
            # A page being replaced drops the elements a condition holds.
            return WebDriverWait(self.driver, seconds, poll_frequency=0.1,
                                 ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)
                                 ).until(tolerant)
        except TimeoutException:
            raise Failure("%s not seen within %d seconds; at %s the page %r shows: %s"
                          % (what, seconds, self.driver.current_url, self.shown_page(), self.error_text()))

    def shown_page(self):
        try:
            return self.driver.execute_script("return document.body ? document.body.dataset.page || '' : ''")
        except Exception as e:
            return "? (%s)" % e

    def on_page(self, name, seconds=PATIENCE):
        """Waits until the page `name` is shown and says it shows what it is
        for; its content (or the failure that stopped it) is then on the
        screen."""
        self.wait(lambda d: d.execute_script(
            "return document.readyState === 'complete' && document.body && document.body.dataset.ready === 'yes'"
            " && document.body.dataset.page") == name, seconds, "the page " + name)
        shown = CONTENT.get(name)
        if shown:
            check(self.driver.execute_script(
                "return Array.from(document.querySelectorAll(arguments[0])).some("
                "e => !e.hidden && e.offsetParent !== null && e.textContent.trim() !== '')", shown),
                "the page %s says it is ready but shows none of %s" % (name, shown))
        self.snapshot(name)

    def failed_loads(self):
        """The addresses the browser failed to load, as its console said."""
        return [entry["message"] for entry in self.driver.get_log("browser")
                if "Failed to load resource" in entry.get("message", "")]

    def snapshot(self, name):
        if not self.shots:
            return
        os.makedirs(self.shots, exist_ok=True)
        self.shot += 1
        self.driver.save_screenshot(os.path.join(self.shots, "%02d-%s.png" % (self.shot, name)))

    def visible(self, selector, seconds=PATIENCE):
        return self.wait(EC.visibility_of_element_located((By.CSS_SELECTOR, selector)), seconds, selector)

    def find(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def finds(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def error_text(self):
        try:
            boxes = self.finds("#errorbox")
            return boxes[0].text if boxes else ""
        except Exception as e:
            return "? (%s)" % e

    def no_alert(self):
        try:
            alert = self.driver.switch_to.alert
            text = alert.text
            alert.dismiss()
            raise Failure("a dialog opened: " + text)
        except NoAlertPresentException:
            pass

    def save(self, artifacts):
        os.makedirs(artifacts, exist_ok=True)
        self.driver.save_screenshot(os.path.join(artifacts, "screenshot.png"))
        with open(os.path.join(artifacts, "page.html"), "w", encoding="utf-8") as out:
            out.write(self.driver.page_source)
        with open(os.path.join(artifacts, "url.txt"), "w", encoding="utf-8") as out:
            out.write(self.driver.current_url + "\n")


# ---------------------------------------------------------------- steps


def session_key(b):
    """The session's key the tab keeps; "" when it holds none."""
    return b.driver.execute_script("return sessionStorage.getItem('qv-session-key') || ''")


def login_with_secret(b, secret):
    b.get("/?secret=" + secret)
    b.on_page("summary")
    b.visible("#summary")
    # The key is the tab's alone: no cookie, and gone from the address.
    check(len(session_key(b)) == 32, "no session key in the tab's storage")
    check(not b.driver.get_cookies(), "a cookie after the login: %r" % b.driver.get_cookies())
    check("#key=" not in b.driver.current_url, "the key stays in the address: " + b.driver.current_url)


def answer_with_key(b, key):
    """The status of a command sent with the key given."""
    return b.driver.execute_async_script(
        "const done = arguments[1];"
        "fetch('/command/get_progress', {method: 'POST', headers: {'X-Session-Token': arguments[0]},"
        " body: new URLSearchParams()}).then((r) => done(r.status), () => done(0));", key)


def login_form_shown(b, what):
    """Waits for the login form on the screen (the page shows it once it
    knows no login is taking effect)."""
    b.wait(lambda d: d.find_element(By.ID, "login-name").is_displayed(), what=what)


def login_form(b, user, password, language=""):
    login_form_shown(b, "the login form")
    name = b.find("#login-name")
    name.clear()
    name.send_keys(user)
    b.find("#login-password").send_keys(password)
    if language:
        Select(b.find("#login-language")).select_by_value(language)
    b.find("#login-submit").click()


def pick(b, choices):
    """On the product selection: {product: (release, type)}, every other
    product left out; then Continue."""
    b.visible("#products-form")
    for row in b.finds("#products tr[data-product]"):
        product = row.get_attribute("data-product")
        box = row.find_element(By.CSS_SELECTOR, 'input[name="product"]')
        if box.is_selected() != (product in choices):
            box.click()
        if product in choices:
            release, install_type = choices[product]
            Select(row.find_element(By.CSS_SELECTOR, 'select[name="release_id"]')).select_by_value(release)
            Select(row.find_element(By.CSS_SELECTOR, 'select[name="installation_type"]')).select_by_value(install_type)
    b.find("#continue").click()


def choose_products(b, product, release, install_type):
    b.find("#action-iup").click()
    b.on_page("iup")
    pick(b, {product: (release, install_type)})


def set_component(b, component, on):
    box = b.find('#tree input[data-component="%s"]' % component)
    if box.is_selected() != on:
        box.click()


def fill_settings(b, email, password):
    email_box = b.find('.setting-input[data-id="web_admin_email"]')
    email_box.clear()
    email_box.send_keys(email)
    password_box = b.find('.setting-input[data-id="web_admin_password"]')
    password_box.clear()
    password_box.send_keys(password)
    b.find("#continue").click()


# ---------------------------------------------------------------- scenarios


def whole_installation(b, values):
    login_with_secret(b, values["secret"])
    check("Torvi" in b.find("#products").text, "the summary lists no Torvi: " + b.find("#products").text)
    # Torvi's icon, fetched from the update source, is shown as an image.
    b.wait(lambda d: d.execute_script(
        "const icon = document.querySelector('#products tr[data-product=\"torvi\"] img.icon');"
        "return icon !== null && icon.complete && icon.naturalWidth > 0;"), what="Torvi's icon on the summary")
    b.snapshot("summary-icons")
    check(b.find("#action-iup").is_displayed(), "no action to install a product")
    b.find("#action-iup").click()
    b.on_page("iup")
    # The cancel link asks first; declined, the page stays.
    b.visible("#products-form")
    b.find("#cancel").click()
    alert = b.wait(EC.alert_is_present(), what="the cancel confirmation")
    check(values["confirm"] in alert.text.replace("\n", " "), "the confirmation says: " + alert.text)
    alert.dismiss()
    check(b.driver.execute_script("return document.body.dataset.page") == "iup", "the declined cancel left the page")
    # Loomsmith works best with another Torvi: the recommendation, with the
    # versions.
    pick(b, {"torvi": ("torvi-10.1", "Full"), "loomsmith": ("loomsmith-5.0", "Full")})
    notice = b.visible("#bestwith")
    check("Loomsmith" in notice.text and "10.0" in notice.text and "10.1" in notice.text,
          "the recommendation does not name the versions: " + notice.text)
    b.snapshot("best-with")
    kept = Select(b.find('#products tr[data-product="torvi"] select[name="installation_type"]'))
    check(kept.first_selected_option.get_attribute("value") == "Full", "the chosen type was not kept")
    pick(b, {"torvi": (values.get("release", "torvi-10.0"), "Custom")})

    # A theme without the web interface it needs: the notice, then the same
    # choice accepted. The core is the product's main component: always in.
    b.on_page("select_components")
    b.visible("#components-form")
    check(b.finds('#tree .counter'), "no group counters")
    check(b.find('#tree input[data-component="core"]').get_attribute("disabled") is not None,
          "the core can be left out")
    set_component(b, "web", False)
    set_component(b, "theme-classic", True)
    b.find("#continue").click()
    notice = b.visible("#dependencies")
    b.snapshot("dependency-notice")
    check("Torvi web interface" in notice.text, "the dependency notice does not name the web interface: " + notice.text)
    b.find("#continue").click()

    # A refused address is marked; good values start the installation.
    b.on_page("cp")
    b.visible("#settings-form")
    fill_settings(b, "not an address", values["password"])
    b.visible("#bad-values")
    check(b.finds('.setting.bad[data-setting="web_admin_email"]'), "the refused address is not marked")
    b.snapshot("refused-setting")
    fill_settings(b, "admin@example.test", values["password"])

    b.on_page("install_progress")
    b.visible("#progress")
    # A reload keeps the session.
    b.driver.refresh()
    b.on_page("install_progress")
    b.visible("#progress")
    b.wait(lambda d: d.execute_script("return document.body.dataset.state || ''"), JOB_SECONDS, "the end of the job")
    state = b.driver.execute_script("return document.body.dataset.state")
    b.snapshot("finished")
    check(state == "completed", "the job ended " + state + ": " + b.error_text())
    check(b.find('#products [data-status="completed"]'), "no product shown as completed")
    log = b.find("#log").text
    check(log.strip() != "", "the log is empty")
    print("log bytes:", len(log))

    # Back on the summary the product is installed; its missing components
    # can be added, the installed ones shown as up to date.
    b.find("#finished a[href='/summary.html']").click()
    b.on_page("summary")
    b.visible("#summary")
    row = b.find('#products tr[data-product="torvi"]').text
    check("v. 10.0" in row, "the summary does not show the installed version: " + row)
    # A product that cannot go beside the installed one keeps its row.
    check(b.finds('#products tr[data-product="dorvel"]'), "Dorvel is missing: " + b.find("#products").text)
    b.find("#action-add").click()
    b.on_page("add_components")
    b.visible("#components-form")
    core = b.find('#tree .component[data-action="up2date"] input[data-component="core"]')
    check(core.is_selected(), "the installed core is not shown as selected")
    check(b.finds('#tree .component[data-action="install"] input[data-component="tools"]'),
          "the missing tools are not offered")

    # A second tab opened from the page has the session; one opened on its
    # own logs in again.
    first = b.driver.current_window_handle
    key = session_key(b)
    b.driver.execute_script("window.open('/summary.html')")
    b.wait(lambda d: len(d.window_handles) == 2, what="the second tab")
    b.driver.switch_to.window([h for h in b.driver.window_handles if h != first][0])
    b.on_page("summary")
    b.visible("#summary")
    check(session_key(b) == key, "the second tab has another key")
    b.driver.close()
    b.driver.switch_to.window(first)
    b.driver.switch_to.new_window("tab")
    b.get("/summary.html")
    login_form_shown(b, "the login form in a tab of its own")
    b.driver.close()
    b.driver.switch_to.window(first)

    if values.get("exit") == "yes":
        # A run that is done with the installer ends it through the footer's
        # link, while the session still holds.
        b.find("#exit-installer").click()
        b.wait(EC.alert_is_present(), what="the exit confirmation").accept()
        b.visible("#exited")
        return

    # The logout ends the session: the login form, no key, and the old key
    # refused.
    b.find("#logout").click()
    login_form_shown(b, "the login form after the logout")
    check(session_key(b) == "", "the key stays after the logout")
    check(answer_with_key(b, key) == 403, "the key still serves after the logout")


# Marks the tab (in its session storage) once a page that trades a login's
# code shows the login form, or any text of the login page's content (its
# notice to log in), on the screen; looked at before every frame.
FORM_PROBE = """
if (location.hash.indexOf('#code=') === 0) {
    const look = () => {
        const form = document.getElementById('login');
        const content = document.getElementById('content');
        if ((form && form.offsetParent !== null) || (content && content.innerText.trim() !== ''))
            sessionStorage.setItem('qv-probe-form-shown', 'yes');
        requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
}
"""


def secret_link_again(b, values):
    """The secret's link opened again in a tab of its own: the page says the
    link was used and offers the login form; no session comes of it, and
    the first tab keeps its own."""
    first = b.driver.current_window_handle
    key = session_key(b)
    b.driver.switch_to.new_window("tab")
    b.get("/?secret=" + values["secret"])
    login_form_shown(b, "the login form after the link opened again")
    shown = b.error_text()
    check(values["used"] in shown, "the link opened again says %r, not that it was used" % shown)
    check(values["bad_login"] not in shown, "the link opened again asks to check the password: " + shown)
    check(session_key(b) == "", "a key from the used link")
    b.snapshot("secret-used")
    b.driver.close()
    b.driver.switch_to.window(first)
    check(answer_with_key(b, key) == 200, "the first tab's session ended")


def refused_logins(b, values):
    # A wrong secret: the login page with the refusal, no session.
    b.get("/?secret=" + values["wrong_secret"])
    login_form_shown(b, "the login form")
    check(values["bad_login"] in b.error_text(), "no refusal after a wrong secret: " + b.error_text())
    check(not b.driver.get_cookies(), "a cookie after a wrong secret")
    if values.get("pam") == "yes":
        # A wrong password through PAM.
        login_form(b, "root", values["password"] + "-wrong")
        b.wait(lambda d: values["bad_login"] in (d.find_element(By.ID, "errorbox").text or ""), what="the refusal")
        check(not b.driver.get_cookies(), "a cookie after a wrong password")

    # The right secret: the login form never shows while its login takes
    # effect. Opened again, the link says it was used.
    b.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FORM_PROBE})
    login_with_secret(b, values["secret"])
    check(b.driver.execute_script("return sessionStorage.getItem('qv-probe-form-shown')") is None,
          "the login form or its notice showed while the secret's login took effect")
    secret_link_again(b, values)
    if values.get("pam") != "yes":
        return

    # On to the components page; the session is lost there and the login
    # leads back to it.
    choose_products(b, "torvi", "torvi-10.0", "Custom")
    b.on_page("select_components")
    b.visible("#components-form")
    b.driver.execute_script("sessionStorage.removeItem('qv-session-key')")
    b.get("/summary.html")
    login_form_shown(b, "the login form after the session was lost")
    # The language chosen on the login page is the pages' language after it.
    login_form(b, "root", values["password"], "it_IT")
    b.on_page("select_components")
    b.visible("#components-form")
    check(len(session_key(b)) == 32, "no session after the login")
    b.wait(lambda d: values["heading"] in d.find_element(By.CSS_SELECTOR, "#header h1").text,
           what="the Italian heading after the login")


class Elsewhere:
    """A page of another origin: a static page served on another loopback
    port."""

    def __init__(self):
        import http.server
        import threading

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!DOCTYPE html><html><body><p id='elsewhere'>elsewhere</p></body></html>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# Checks made once the browser has ended (and written its history).
AFTER_QUIT = []


def history_urls(scratch):
    import shutil
    import sqlite3
    kept = os.path.join(scratch, "history-copy")
    shutil.copyfile(os.path.join(scratch, "chromium-profile", "Default", "History"), kept)
    with sqlite3.connect(kept) as db:
        return [row[0] for row in db.execute("SELECT url FROM urls")]


def key_in_no_address(b, values):
    keys = []
    login_with_secret(b, values["secret"])
    keys.append(session_key(b))
    if values.get("pam") == "yes":
        b.driver.execute_script("sessionStorage.removeItem('qv-session-key')")
        b.get("/summary.html")
        login_form(b, "root", values["password"])
        b.on_page("summary")
        b.visible("#summary")
        keys.append(session_key(b))
        check(keys[1] != keys[0] and len(keys[1]) == 32, "no new key after the password login")
    # The addresses the tab went through hold no key.
    entries = b.driver.execute_cdp_cmd("Page.getNavigationHistory", {})["entries"]
    check(any(e["url"].startswith(b.base) for e in entries), "no address of the interface in the tab: %r" % entries)
    for entry in entries:
        for key in keys:
            check(key not in entry["url"], "the tab's history holds the key: " + entry["url"])

    # The tab goes on to a page of another site, which opens the interface
    # in a window of its own: the browser copies the tab's session storage
    # into it, but that window uses no key it did not get itself.
    elsewhere = Elsewhere()
    try:
        first = b.driver.current_window_handle
        b.driver.get(elsewhere.url)
        b.visible("#elsewhere")
        b.driver.execute_script("window.open(arguments[0])", b.base + "/summary.html")
        b.wait(lambda d: len(d.window_handles) == 2, what="the window the other site opened")
        b.driver.switch_to.window([h for h in b.driver.window_handles if h != first][0])
        login_form_shown(b, "the login form in the window another site opened")
        check(session_key(b) == "", "the window another site opened holds a key")
        check(answer_with_key(b, keys[-1]) == 200, "the tab's own session ended")
        b.driver.close()
        b.driver.switch_to.window(first)
        # The tab itself keeps its session.
        b.driver.back()
        b.on_page("summary")
        b.visible("#summary")
        check(session_key(b) == keys[-1], "the tab lost its key")
    finally:
        elsewhere.close()

    def history_holds_no_key(scratch):
        urls = history_urls(scratch)
        check(any(u.startswith(b.base) for u in urls), "the browser's history holds no address of the interface")
        for url in urls:
            for key in keys:
                check(key not in url, "the browser's history holds the key: " + url)

    AFTER_QUIT.append(history_holds_no_key)


def catalogue_texts(b, values):
    marker = values["marker"]
    login_with_secret(b, values["secret"])

    def unsafe_links():
        return b.driver.execute_script(
            "return Array.from(document.querySelectorAll('a[href]')).map(a => a.getAttribute('href'))"
            ".filter(h => !/^(https?:|\\/|#|[a-z_]+\\.html)/i.test(h.trim()));")

    def no_script_ran(where):
        b.no_alert()
        ran = b.driver.execute_script("return window.qvInjected === undefined ? '' : String(window.qvInjected)")
        check(ran == "", "a script of the catalogue ran on " + where + ": " + ran)
        check(not unsafe_links(), "a link of another scheme on " + where + ": " + repr(unsafe_links()))
        check(not b.finds("#content script"), "a script element in the content of " + where)

    # The icons' answers come after the page.
    b.wait(lambda d: d.execute_script(
        "const asked = document.querySelectorAll('#products tr[data-product]:not([data-product=\"\"])').length;"
        "const answered = performance.getEntriesByType('resource')"
        ".filter(e => e.name.indexOf('/command/get_product_icon') >= 0).length;"
        "return asked > 0 && answered >= asked;"), what="the answers for the products' icons")
    no_script_ran("the summary")
    choose_products(b, "torvi", values["release"], "Custom")
    b.on_page("select_components")
    b.visible("#components-form")
    tree = b.find("#tree").text
    check(marker in tree and "<script>" in tree, "the component description is not shown as text: " + tree)
    no_script_ran("the components page")
    b.get("/iup.html")
    b.on_page("iup")
    b.visible("#products-form")
    names = b.find("#products").text
    check("<script>" in names and marker in names, "the release name is not shown as text: " + names)
    no_script_ran("the product selection")
    details = b.driver.execute_script(
        "return Array.from(document.querySelectorAll('a')).filter(a => /javascript/i.test(a.href)).length")
    check(details == 0, "a link with a javascript: address")


def italian(b, values):
    login_with_secret(b, values["secret"])
    b.find("#header .tabs li:nth-child(2) a").click()
    b.on_page("preferences")
    b.visible("#preferences")
    Select(b.find("#locale")).select_by_value("it_IT")
    b.find("#save").click()
    b.wait(lambda d: values["heading"] in d.find_element(By.CSS_SELECTOR, "#header h1").text,
           what="the Italian heading")
    b.on_page("summary")
    b.visible("#summary")
    check(values["action"] in b.find("#action-iup").text, "the action is not Italian: " + b.find("#action-iup").text)
    b.find("#action-iup").click()
    b.on_page("iup")
    b.visible("#products-form")
    check(values["continue"] == b.find("#continue").get_attribute("value"), "the button is not Italian")
    # The language list shows the language in force.
    b.get("/preferences.html")
    b.on_page("preferences")
    b.visible("#preferences")
    chosen = Select(b.find("#locale")).first_selected_option.get_attribute("value")
    check(chosen == "it_IT", "the language list shows " + chosen)


def source_trust(b, values):
    """The summary and the product selection say that the source is not
    authenticated, naming it, when `notice` gives the text; with none,
    neither page shows the notice."""
    notice = values.get("notice", "")

    def said(where):
        box = b.find("#unauthenticated-source")
        if notice:
            check(box.is_displayed() and box.text.strip() == notice,
                  "%s does not say the source is not authenticated: %r" % (where, box.text))
        else:
            check(not box.is_displayed() and not box.text.strip(),
                  "%s says an authenticated source is not: %r" % (where, box.text))

    login_with_secret(b, values["secret"])
    said("the summary")
    b.find("#action-iup").click()
    b.on_page("iup")
    b.visible("#products-form")
    said("the product selection")


def source_refused(b, values):
    """A source refused for its withheld signed index: the summary tells the
    refusal (`notice`) with its message (holding `refusal`), and neither
    calls the source unreachable nor offers reconnecting."""
    b.get("/?secret=" + values["secret"])
    b.on_page("summary")
    b.visible("#source-refused")
    box = b.find("#source-refused")
    check(box.text.strip() == values["notice"], "the summary does not tell the refusal: %r" % box.text)
    b.wait(lambda d: values["refusal"] in b.error_text(), what="the refusal's message %r" % values["refusal"])
    check("technical support" not in b.error_text(), "the refusal is told as a support case: " + b.error_text())
    check(not b.find("#server-warning").is_displayed(), "the summary calls the refused source unreachable")
    check(not b.find("#reconnect").is_displayed(), "the summary offers to reconnect to a refused source")
    check(not b.find("#summary").is_displayed(), "a summary of the refused source")
    b.snapshot("source-refused")


# The package manager's files as the installer leaves them while it does
# not install: none of its lines or backups (the browser runs in the same
# throw-away root as the installer).
def apt_files_restored(when):
    leftovers = [path for path in ("/etc/apt/sources.list.vc_back", "/etc/apt/sources.list.d/50ks_velocamp.list")
                 if os.path.exists(path)]
    check(not leftovers, "%s, the package manager's files are still changed: %s" % (when, leftovers))
    if os.path.exists("/etc/apt/sources.list"):
        with open("/etc/apt/sources.list", encoding="utf-8", errors="replace") as f:
            lines = f.read()
        check("appended by Velocamp" not in lines, "%s, sources.list keeps the installer's lines" % when)


def job_end(b, seconds=JOB_SECONDS):
    b.on_page("install_progress")
    b.visible("#progress")
    b.wait(lambda d: d.execute_script("return document.body.dataset.state || ''"), seconds, "the end of the job")
    state = b.driver.execute_script("return document.body.dataset.state")
    b.snapshot("finished")
    return state


def upgrade_with_typical(b, values):
    login_with_secret(b, values["secret"])
    b.find("#action-iup").click()
    b.on_page("iup")
    row = b.find('#products tr[data-product="torvi"]')
    check("10.0" in row.text, "the installed version is not shown: " + row.text)
    Select(row.find_element(By.CSS_SELECTOR, 'select[name="release_id"]')).select_by_value("torvi-10.1")
    # The type the page offers first stays as it is.
    preset = Select(row.find_element(By.CSS_SELECTOR, 'select[name="installation_type"]'))
    check(preset.first_selected_option.get_attribute("value") == "Typical",
          "the page preselects " + preset.first_selected_option.get_attribute("value"))
    for other in b.finds('#products tr[data-product] input[name="product"]'):
        if other.is_selected() != (other.get_attribute("value") == "torvi"):
            other.click()
    b.find("#continue").click()
    state = job_end(b)
    check(state == "completed", "the upgrade ended " + state + ": " + b.error_text() + " " + b.find("#failure").text)
    check(b.find('#products [data-status="completed"]'), "no product shown as upgraded")
    apt_files_restored("after the finished upgrade")
    b.find("#finished a[href='/summary.html']").click()
    b.on_page("summary")
    row = b.find('#products tr[data-product="torvi"]').text
    check("v. 10.1" in row, "the summary does not show the upgraded version: " + row)
    apt_files_restored("back on the summary")


def update_and_add_components(b, values):
    login_with_secret(b, values["secret"])
    check(not b.find("#action-update").is_displayed(), "updates offered where there are none")
    # Opened by its address: no update is claimed where there is none.
    b.get("/update_components.html")
    b.on_page("update_components")
    b.visible("#no-updates")
    check(not b.find("#updates-intro").is_displayed(), "the page claims updates")
    check(not b.finds("#tree .component"), "components listed for update: " + b.find("#tree").text)

    # A later state of the source: a build of the same release with a newer
    # tools package.
    b.get("/preferences.html")
    b.on_page("preferences")
    Select(b.find("#source-type")).select_by_value("local")
    path = b.find("#source-path")
    path.clear()
    path.send_keys(values["later_source"])
    b.find("#save").click()
    b.on_page("summary")
    b.visible("#action-update").click()
    b.on_page("update_components")
    listed = [e.get_attribute("data-component") for e in b.finds("#tree input[data-component]")]
    check(listed == ["tools"], "the update page lists " + repr(listed))
    check(b.find('#tree input[data-component="tools"]').is_selected(), "the update is not selected")
    b.find("#continue").click()
    state = job_end(b)
    check(state == "completed", "the update ended " + state + ": " + b.error_text() + " " + b.find("#failure").text)
    # An update of installed components does not read as an installation.
    row = b.find('#products tr[data-product="torvi"]').text
    check(values["upgrade"] in row and values["upgraded"] in row, "the updated product reads " + repr(row))
    apt_files_restored("after the update")

    # Then a component added to the installed product: first with nothing
    # new ticked, which the page refuses before any job.
    b.find("#finished a[href='/summary.html']").click()
    b.on_page("summary")
    b.visible("#action-add").click()
    b.on_page("add_components")
    b.find("#continue").click()
    b.wait(lambda d: values["none_added"] in b.error_text(), what="the refusal of nothing new")
    check(b.shown_page() == "add_components", "the page was left for " + b.shown_page())
    check(not os.path.exists("/usr/local/tvx/bin/send-error-report"), "a job ran and failed")
    set_component(b, "web", True)
    b.find("#continue").click()
    b.on_page("cp")
    fill_settings(b, "admin@example.test", "added-pass-1")
    state = job_end(b)
    check(state == "completed", "the addition ended " + state + ": " + b.error_text() + " " + b.find("#failure").text)
    apt_files_restored("after the addition")


def logged_in_in_the_chosen_language(b, values):
    """Logs in with the one-time secret and chooses the language
    values["locale"] on the preferences page; ends on the summary."""
    login_with_secret(b, values["secret"])
    b.find("#header .tabs li:nth-child(2) a").click()
    b.on_page("preferences")
    Select(b.find("#locale")).select_by_value(values["locale"])
    b.find("#save").click()
    b.wait(lambda d: d.execute_script("return document.body.dataset.locale") == values["locale"],
           what="the pages in the chosen language")
    b.on_page("summary")


def cancelled_installation(b, values):
    logged_in_in_the_chosen_language(b, values)
    choose_products(b, "loomsmith", "loomsmith-5.0", "Full")
    b.on_page("install_progress")
    b.wait(lambda d: os.path.exists(values["gate"] + "/started"), what="the held package script")
    # The running product: its percentage with a bar that shows it, moved
    # on by apt's work (its packages fetched) while the package script is
    # held.
    b.wait(lambda d: d.execute_script(
        "const bar = document.querySelector('#products [data-status] progress');"
        "return bar !== null && Number(bar.getAttribute('value')) > 0;"), what="the progress bar past 0 %")
    # The page redraws the row on every poll: the bar and the row's text are
    # read together, in one script.
    value, top, shown = b.driver.execute_script(
        "const row = document.querySelector('#products [data-status]');"
        "const bar = row.querySelector('progress');"
        "return [bar.getAttribute('value'), bar.getAttribute('max'), row.innerText];")
    check(value + "%" in shown and top == "100", "the bar does not show the percentage %s: %s" % (value, shown))
    b.snapshot("progress-bar")
    b.find("#cancel").click()
    b.wait(EC.alert_is_present(), what="the cancel confirmation").accept()
    # Taken at once, while the package script is still held: the page says
    # what happens and the link is no longer one.
    stopping = b.visible("#stopping")
    check(values["stopping"] in stopping.text, "the page says %r, not %r" % (stopping.text, values["stopping"]))
    check(b.find("#cancel").get_attribute("href") is None, "the cancel link still works")
    check(b.find("#cancel").get_attribute("aria-disabled") == "true", "the cancel link is not marked disabled")
    check(not os.path.exists(values["gate"] + "/open"), "the gate opened before the page said it stops")
    b.snapshot("stopping")
    # While dpkg still runs the held script, the job has not ended: the page
    # says nothing of an end for a few seconds after the cancel, and still
    # says that it stops (a poll does not take it away).
    until = time.monotonic() + 5
    while time.monotonic() < until:
        check(not b.driver.execute_script("return document.body.dataset.state || ''"),
              "the page says the job ended while dpkg still runs")
        check(b.find("#stopping").is_displayed(), "the page no longer says that the job stops")
        time.sleep(0.2)
    with open(values["gate"] + "/open", "w"):
        pass
    b.wait(lambda d: d.execute_script("return document.body.dataset.state || ''"), what="the end of the job")
    check(b.driver.execute_script("return document.body.dataset.state") == "failed", "the cancelled job did not fail")
    status = b.find('#products [data-status="failed"]').text
    check(status == values["failed"], "the failure is shown as %r, not %r" % (status, values["failed"]))
    # dpkg finished the package: one box says that the job stopped, that
    # the last steps were not run, and offers them; nothing of the running
    # job stays on the page.
    steps = b.visible("#steps-not-run")
    check(values["steps"] in steps.text, "the end says %r, without %r" % (steps.text, values["steps"]))
    check(values["reason"] in steps.text, "the end says %r, without %r" % (steps.text, values["reason"]))
    check(values["installed"] not in steps.text, "the end says twice that the packages were installed: " + steps.text)
    check(not b.find("#failure").is_displayed(), "the end says the stop twice: " + b.find("#failure").text)
    check(b.find("#finish-steps").is_displayed(), "the end offers no way to run the last steps")
    check(not b.find("#stopping").is_displayed(), "the end still says that the job stops")
    check(b.error_text().strip() == "", "the end shows a stale message: " + b.error_text())
    b.snapshot("cancelled")
    apt_files_restored("after the cancelled job")
    for mark in ("configured", "patched"):
        check(not os.path.exists(values["gate"] + "/" + mark), "the stopped job ran its step: " + mark)

    # The administrator installs the package again meanwhile: the end's
    # offer says at once that it works, under the link, which takes no
    # second click; it names dpkg with "Stop waiting", which stops the wait.
    admin = AdminDpkg(values)
    link = b.find("#finish-steps")
    link.click()
    check(link.get_attribute("aria-disabled") == "true", "the link is still live while its request is pending")
    notice = b.visible("#steps-not-run + #busy")
    b.snapshot("last-steps-wait")
    b.visible("#busy #stop-waiting")
    check("dpkg" in b.find("#busy").text, "the end does not name the tool: " + b.find("#busy").text)
    link.click()
    b.find("#stop-waiting").click()
    b.wait(lambda d: b.error_text().strip() != "", what="the answer to the stopped wait")
    check("dpkg" in b.error_text(), "the stopped wait's answer: " + b.error_text())
    check(not notice.is_displayed(), "the notice stays after the answer")
    check(link.get_attribute("aria-disabled") is None, "the link stays off after the answer")
    check(b.shown_page() == "install_progress", "the end was left for " + b.shown_page())
    admin.end()

    # The summary says so too, and its offer runs the same installation
    # again: only its last steps, which now run.
    b.find("#finished a[href='/summary.html']").click()
    b.on_page("summary")
    row = b.find('#products tr[data-product="loomsmith"]')
    check(values["steps"] in row.text, "the summary's row says %r, without %r" % (row.text, values["steps"]))
    check(not row.find_elements(By.CSS_SELECTOR, ".up2date"), "the product is shown as a finished installation")
    row.find_element(By.CSS_SELECTOR, "a.finish-steps").click()
    # While they run, the row says what runs: the installation, not an
    # upgrade, in progress rather than waiting; at their end the same
    # installation, installed.
    b.on_page("install_progress")
    b.wait(lambda d: os.path.exists(values["gate"] + "/post-started"), what="the held post action")

    def row_cells(d):
        cells = d.find_elements(By.CSS_SELECTOR, '#products tr[data-product="loomsmith"] td')
        return [c.text for c in cells] if len(cells) == 2 else None
    running = b.wait(row_cells, what="the row of the last steps")
    b.snapshot("last-steps-running")
    check(values["install"] in running[0] and values["upgrade"] not in running[0],
          "the running last steps are named %r" % running[0])
    check(values["waiting"] not in running[1], "the running last steps are shown as %r" % running[1])
    with open(values["gate"] + "/post-go", "w"):
        pass
    state = job_end(b)
    check(state == "completed", "the last steps ended " + state + ": " + b.error_text() + " " + b.find("#failure").text)
    ended = row_cells(b.driver)
    check(ended == [running[0], values["row_installed"]], "the ended last steps read %r, begun %r" % (ended, running))
    # The end says that the last steps ran, not that packages were installed.
    ran = b.visible("#steps-run")
    check(values["steps_run"] in ran.text, "the end says %r, without %r" % (ran.text, values["steps_run"]))
    check(not b.find("#success").is_displayed(), "the end says that packages were installed")
    for mark in ("configured", "patched"):
        with open(values["gate"] + "/" + mark, encoding="utf-8") as f:
            check(f.read() == "done\n", "the last step %s did not run once" % mark)
    b.find("#finished a[href='/summary.html']").click()
    b.on_page("summary")
    row = b.find('#products tr[data-product="loomsmith"]')
    check(not row.find_elements(By.CSS_SELECTOR, ".unfinished"), "the summary still offers the last steps")
    apt_files_restored("after the last steps")


def failed_last_step_told(b, values, when):
    """The end page of a job whose patch failed with every package in
    place: "failed", the patch named in the pages' language, no internal
    error, and "Run the last steps" offered."""
    check(b.driver.execute_script("return document.body.dataset.state") == "failed",
          "%s, the job did not end as failed" % when)
    status = b.find('#products tr[data-product="loomsmith"] [data-status="failed"]').text
    check(status == values["failed"], "%s, the row says %r, not %r" % (when, status, values["failed"]))
    told = b.visible("#failure").text
    for part in (values["patches_left"], values["patch"], values["patch_failed"]):
        check(part in told, "%s, the end says %r, without %r" % (when, told, part))
    steps = b.visible("#steps-not-run")
    check(values["steps"] in steps.text, "%s, the end says %r, without %r" % (when, steps.text, values["steps"]))
    check(b.find("#finish-steps").is_displayed(), when + ", the end offers no way to run the last steps")
    check(b.error_text().strip() == "", "%s, the end shows an error: %s" % (when, b.error_text()))
    check("ProductsProgress" not in b.driver.page_source, when + ", the page shows an internal error")
    check(not b.find("#cancel-row").is_displayed(), when + ", the end still offers to cancel")


def failed_patch(b, values):
    """Loomsmith with the extra component, in the chosen language: its
    "post" action runs, its patch fails. The whole job's end page says at
    once that it failed, names the patch and offers "Run the last steps";
    these, run from there, fail the same way with no package of their own,
    and their end page says so too; a reload says the same, and the summary
    opens and offers the last steps again, which run once the patch is
    mended."""
    logged_in_in_the_chosen_language(b, values)
    choose_products(b, "loomsmith", "loomsmith-5.0", "Full")
    state = job_end(b)
    check(state == "failed", "the job ended " + state)
    failed_last_step_told(b, values, "after the whole job")
    with open(os.path.join(values["gate"], "configured"), encoding="utf-8") as f:
        check(f.read() == "done\n", "the post action did not run once")

    # The same page is loaded anew for the last steps' job: the old one
    # is told apart by a mark of its own.
    b.driver.execute_script("window.qvEarlierPage = true")
    b.find("#finish-steps").click()
    b.wait(lambda d: not d.execute_script("return window.qvEarlierPage === true"), what="the last steps' job")
    state = job_end(b)
    check(state == "failed", "the last steps ended " + state)
    failed_last_step_told(b, values, "after the last steps")
    b.driver.execute_script("window.qvEarlierPage = true")
    b.driver.refresh()
    b.wait(lambda d: not d.execute_script("return window.qvEarlierPage === true"), what="the page reloaded")
    state = job_end(b)
    failed_last_step_told(b, values, "after a reload")

    b.find("#finished a[href='/summary.html']").click()
    b.on_page("summary")
    row = b.visible('#products tr[data-product="loomsmith"]')
    check(b.shown_page() == "summary", "the summary went back to " + b.shown_page())
    check(values["steps"] in row.text, "the summary's row says %r, without %r" % (row.text, values["steps"]))
    with open(values["patch_mended"], "w"):
        pass
    row.find_element(By.CSS_SELECTOR, "a.finish-steps").click()
    state = job_end(b)
    check(state == "completed", "the mended last steps ended " + state + ": " + b.find("#failure").text)
    check(b.find("#steps-run").is_displayed(), "the end does not say that the last steps ran")
    with open(os.path.join(values["gate"], "patched"), encoding="utf-8") as f:
        check(f.read() == "done\n", "the mended patch did not run once")
    with open(os.path.join(values["gate"], "configured"), encoding="utf-8") as f:
        check(f.read() == "done\n", "the post action ran again")
    b.find("#finished a[href='/summary.html']").click()
    b.on_page("summary")
    row = b.find('#products tr[data-product="loomsmith"]')
    check(not row.find_elements(By.CSS_SELECTOR, ".unfinished"), "the summary still offers the last steps")


class AdminDpkg:
    """The administrator's `dpkg -i` of the extra package, its preinst held
    until the gate opens: started in a session of its own, and there once
    its preinst runs."""

    def __init__(self, values):
        self.gate = values["gate"]
        for name in ("open", "started"):
            if os.path.exists(os.path.join(self.gate, name)):
                os.remove(os.path.join(self.gate, name))
        self.process = subprocess.Popen(["dpkg", "-i", values["deb"]], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        until = time.monotonic() + PATIENCE
        while not os.path.exists(os.path.join(self.gate, "started")):
            check(self.process.poll() is None, "the administrator's dpkg ended before its preinst held")
            check(time.monotonic() < until, "the administrator's dpkg does not hold its preinst")
            time.sleep(0.1)

    def end(self):
        with open(os.path.join(self.gate, "open"), "w"):
            pass
        self.process.wait(PATIENCE)


def installed(package):
    """Whether dpkg has the package installed."""
    status = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", package], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, universal_newlines=True)
    return status.returncode == 0 and status.stdout.startswith("ii")


def to_settings_held(b, values):
    """From the summary to Torvi's settings page; there the
    administrator's dpkg starts, and Continue's start of the job waits for
    it: the page names it with "Stop waiting"."""
    torvi_core_chosen(b)
    components_taken(b)
    b.on_page("cp")
    admin = AdminDpkg(values)
    fill_settings(b, "admin@example.test", "secret-1")
    b.visible("#busy #stop-waiting")
    check("dpkg" in b.find("#busy").text, "the page does not name the tool: " + b.find("#busy").text)
    return admin


def to_added_component_held(b, values):
    """From the summary to Add Components of the installed Torvi, the tools
    ticked; there the administrator's dpkg starts, and Continue's start of
    the job waits for it: the page names it with "Stop waiting"."""
    b.visible("#action-add").click()
    b.on_page("add_components")
    b.visible("#tree")
    set_component(b, "tools", True)
    admin = AdminDpkg(values)
    b.find("#continue").click()
    b.visible("#busy #stop-waiting")
    check("dpkg" in b.find("#busy").text, "the page does not name the tool: " + b.find("#busy").text)
    return admin


def torvi_core_installed(b):
    """From the summary: Torvi's core installed through the pages, back on
    the summary."""
    torvi_core_chosen(b)
    components_taken(b)
    b.on_page("cp")
    fill_settings(b, "admin@example.test", "secret-1")
    state = job_end(b)
    check(state == "completed", "the installation ended " + state + ": " + b.error_text())
    b.find("#finished a[href='/summary.html']").click()
    b.on_page("summary")
    b.visible("#summary")


def cancel_pending_start(b, values):
    """The job's start waits for another tool, from the settings page of a
    new installation and from Add Components of an installed product. The
    operator leaves: "Cancel installation" and "Cancel modifying"
    confirmed stop the start before the page leaves and the summary says
    that nothing was installed; a confirmed "Exit Installer" ends the
    installer. When the tool ends, nothing of the choice is installed."""
    login_with_secret(b, values["secret"])
    rows = [
        # what, the way to the held start, what the page's link leaves by,
        # the package the start would have installed, what comes first
        ("Cancel installation", to_settings_held, "#cancel", "torvi-core", None),
        ("Cancel modifying", to_added_component_held, "#cancel", "torvi-tools", torvi_core_installed),
        ("Exit Installer", to_added_component_held, "#exit-installer", "torvi-tools", None),
    ]
    for what, held, leave, package, before in rows:
        if before:
            before(b)
        admin = held(b, values)
        link = b.find(leave)
        if leave == "#cancel":
            check(link.text == what, "%s: the page's link reads %r" % (what, link.text))
        link.click()
        b.wait(EC.alert_is_present(), what=what + "'s confirmation").accept()
        if leave == "#exit-installer":
            b.visible("#exited")
        else:
            b.on_page("summary")
            notice = b.visible("#start-cancelled")
            check(values["cancelled"] in notice.text,
                  "%s: the summary says %r, not %r" % (what, notice.text, values["cancelled"]))
            b.snapshot("start-cancelled")
        # The start's turn is over once the page left: the tool's end
        # starts nothing.
        admin.end()
        if leave == "#cancel":
            b.get("/summary.html")
            b.on_page("summary")
            b.visible("#summary")
            check(not b.find("#start-cancelled").is_displayed(), what + ": the summary says the cancel again")
        check(not installed(package), "%s: the left start installed %s" % (what, package))


class HeldLocks:
    """A stand-in for the administrator's dpkg: a process named dpkg (a
    copy of sleep) that holds dpkg's frontend lock until it is ended."""

    def __init__(self, scratch):
        program = os.path.join(scratch, "dpkg")
        if not os.path.exists(program):
            shutil.copy("/usr/bin/sleep" if os.path.exists("/usr/bin/sleep") else "/bin/sleep", program)
            os.chmod(program, 0o755)

        def hold():
            # Taken in the child, kept through its exec: the lock is the
            # stand-in's own.
            fd = os.open("/var/lib/dpkg/lock-frontend", os.O_RDWR | os.O_CREAT, 0o640)
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.set_inheritable(fd, True)
        self.process = subprocess.Popen([program, "600"], preexec_fn=hold, close_fds=False,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(PATIENCE)


def query_status(values):
    """The installer's --query-status, as its text answer says it."""
    words = values["query"].split("\t")
    return subprocess.run(words, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          universal_newlines=True, timeout=PATIENCE).stdout


def summary_lists_products(b, when):
    """The summary, loaded anew, lists every product of the source."""
    b.get("/summary.html")
    b.on_page("summary")
    b.visible("#summary")
    listed = [row.get_attribute("data-product") for row in b.finds("#products tr[data-product]")]
    check(sorted(listed) == ["dorvel", "loomsmith", "torvi"], "%s, the summary lists %r" % (when, listed))
    check(not b.find("#no-releases").is_displayed(), when + ", the summary says there are no products")


def answered_with(b, part, when):
    """The page's error box says `part`, and the source's warning is not
    shown."""
    b.wait(lambda d: part in b.error_text(), what=when + ": the answer %r" % part)
    warnings = b.finds("#server-warning")
    check(not warnings or not warnings[0].is_displayed(), when + ": the source's warning shows")


def status_idle(values, when):
    told = query_status(values)
    check("BUSY" not in told and "Overall progress" not in told, "%s, the status query says %r" % (when, told))


def add_component(b, component):
    """From the summary to Add Components, the component ticked."""
    b.visible("#action-add").click()
    b.on_page("add_components")
    b.visible("#tree")
    set_component(b, component, True)


def refused_start_keeps_session(b, values):
    """Torvi's core installed, Loomsmith blocked by a failed postinst: Add
    Components and another product are refused, and the summary still
    lists the products. Once the operator mended the script, the summary
    offers the last steps; a job's start and those last steps, each ended
    by the wait's bound for another tool, are answered with the bound's
    text, the session stays, and each goes on once the tool has ended."""
    login_with_secret(b, values["secret"])
    status_idle(values, "on a service that has run no job")
    row = b.find('#products tr[data-product="loomsmith"]')
    check(row.find_elements(By.CSS_SELECTOR, ".not-finished"), "Loomsmith is not shown blocked: " + row.text)

    add_component(b, "tools")
    # The component whose package dpkg has half-configured is installed,
    # not offered anew.
    extra = b.find('#tree input[data-component="qv-failing"]').find_element(
        By.XPATH, './ancestor::div[contains(@class, "component")]')
    check(extra.get_attribute("data-action") == "up2date",
          "Add Components offers the half-configured component anew: " + str(extra.get_attribute("data-action")))
    b.find("#continue").click()
    answered_with(b, values["remedy"], "Add Components of a blocked installation")
    check(b.shown_page() == "add_components", "the refusal left the page for " + b.shown_page())
    summary_lists_products(b, "after the refused addition")
    status_idle(values, "after the refused addition")

    # Torvi's upgrade, with the type the page offers.
    b.find("#action-iup").click()
    b.on_page("iup")
    b.visible("#products-form")
    for box in b.finds('#products tr[data-product] input[name="product"]'):
        if box.is_selected() != (box.get_attribute("value") == "torvi"):
            box.click()
    Select(b.find('#products tr[data-product="torvi"] select[name="release_id"]')).select_by_value("torvi-10.1")
    b.find("#continue").click()
    answered_with(b, values["remedy"], "another product while one is blocked")
    summary_lists_products(b, "after the refused product")
    status_idle(values, "after the refused product")
    check(not installed("torvi-tools"), "a refused start installed torvi-tools")
    check("v. 10.0" in b.find('#products tr[data-product="torvi"]').text, "a refused start upgraded Torvi")

    # The operator mends the script and finishes dpkg's work: the summary
    # offers the last steps.
    with open(values["mended"], "w"):
        pass
    subprocess.run(["dpkg", "--configure", "-a"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, timeout=PATIENCE)
    summary_lists_products(b, "after the mend")
    row = b.find('#products tr[data-product="loomsmith"]')
    check(row.find_elements(By.CSS_SELECTOR, "a.finish-steps"), "the summary offers no last steps: " + row.text)

    # The last steps, ended by the bound, then run once the tool has ended.
    held = HeldLocks(b.scratch)
    b.find('#products tr[data-product="loomsmith"] a.finish-steps').click()
    b.visible("#busy #stop-waiting")
    answered_with(b, values["bound"], "the last steps at the bound")
    status_idle(values, "after the last steps at the bound")
    held.end()
    summary_lists_products(b, "after the last steps at the bound")
    b.find('#products tr[data-product="loomsmith"] a.finish-steps').click()
    state = job_end(b)
    check(state == "completed", "the last steps ended " + state + ": " + b.error_text())
    check(b.find("#steps-run").is_displayed(), "the end does not say that the last steps ran")
    row = b.find('#products tr[data-product="loomsmith"]').text
    check(values["upgraded"] not in row, "the last steps end as an upgrade: " + row)
    for mark in ("configured", "patched"):
        with open(os.path.join(values["gate"], mark), encoding="utf-8") as f:
            check(f.read() == "done\n", "the last step %s did not run once" % mark)
    b.find("#finished a[href='/summary.html']").click()
    b.on_page("summary")
    row = b.find('#products tr[data-product="loomsmith"]')
    check(not row.find_elements(By.CSS_SELECTOR, ".unfinished"), "the summary still offers the last steps")

    # A job's start from the settings page, ended by the bound.
    add_component(b, "web")
    b.find("#continue").click()
    b.on_page("cp")
    b.visible("#settings-form")
    held = HeldLocks(b.scratch)
    fill_settings(b, "admin@example.test", "secret-1")
    b.visible("#busy #stop-waiting")
    answered_with(b, values["bound"], "the start at the bound")
    check(b.shown_page() == "cp", "the bound left the settings page for " + b.shown_page())
    status_idle(values, "after the start at the bound")
    held.end()
    # Continue again on the same page, once the tool has ended.
    fill_settings(b, "admin@example.test", "secret-1")
    state = job_end(b)
    check(state == "completed", "the start sent again ended " + state + ": " + b.error_text())
    check(installed("torvi-web"), "the component was not added")

    b.find("#finished a[href='/summary.html']").click()
    b.on_page("summary")
    summary_lists_products(b, "after the start sent again")
    status_idle(values, "on the summary after the job")


def source_requests(values):
    """The paths the update source was asked for so far, its icons left
    out (a page may still be drawing them)."""
    try:
        with open(values["requests"], encoding="utf-8") as f:
            paths = f.read().splitlines()
    except FileNotFoundError:
        return []
    return [p for p in paths if not p.lower().endswith((".png", ".gif", ".jpg", ".svg", ".ico"))]


def blocked_start_asks_nothing(b, values):
    """dpkg has a package half-configured: Add Components of the installed
    Torvi and Torvi's upgrade are each refused with dpkg's remedy, the page
    staying, and the update source is asked nothing meanwhile."""
    login_with_secret(b, values["secret"])
    b.visible("#summary")
    add_component(b, "tools")
    before = source_requests(values)
    b.find("#continue").click()
    answered_with(b, values["remedy"], "Add Components while dpkg has unfinished packages")
    check(b.shown_page() == "add_components", "the refusal left the page for " + b.shown_page())
    asked = source_requests(values)[len(before):]
    check(not asked, "the refused addition asked the source for %r" % asked)

    b.get("/summary.html")
    b.on_page("summary")
    b.find("#action-iup").click()
    b.on_page("iup")
    b.visible("#products-form")
    for box in b.finds('#products tr[data-product] input[name="product"]'):
        if box.is_selected() != (box.get_attribute("value") == "torvi"):
            box.click()
    Select(b.find('#products tr[data-product="torvi"] select[name="release_id"]')).select_by_value("torvi-10.1")
    before = source_requests(values)
    b.find("#continue").click()
    answered_with(b, values["remedy"], "Torvi's upgrade while dpkg has unfinished packages")
    check(b.shown_page() == "iup", "the refusal left the page for " + b.shown_page())
    asked = source_requests(values)[len(before):]
    check(not asked, "the refused installation asked the source for %r" % asked)
    check(not installed("torvi-tools"), "a refused start installed torvi-tools")


def blocked_summary(b, values):
    """Loomsmith's key package failed its preinst, loomsmith-core is
    unpacked: Loomsmith's row says it is not installed and not finished,
    with dpkg's remedy. With the installer's note gone, the remedy comes
    above the list instead."""
    login_with_secret(b, values["secret"])
    b.visible("#summary")
    row = b.find('#products tr[data-product="loomsmith"]')
    check(row.find_elements(By.CSS_SELECTOR, ".install"), "Loomsmith is not shown not installed: " + row.text)
    told = row.find_elements(By.CSS_SELECTOR, ".not-finished")
    check(told and values["remedy"] in told[0].text, "Loomsmith's row does not tell the remedy: " + row.text)
    check(not b.find("#not-finished").is_displayed(), "the remedy is told twice")

    os.remove(values["note"])
    b.get("/summary.html")
    b.on_page("summary")
    above = b.visible("#not-finished")
    check(values["remedy"] in above.text, "the summary does not tell the remedy: " + above.text)
    row = b.find('#products tr[data-product="loomsmith"]')
    check(not row.find_elements(By.CSS_SELECTOR, ".not-finished"), "a row tells what was not noted: " + row.text)


def log_count(values, line):
    """How often the installer's log says `line`."""
    with open(values["log"], encoding="utf-8", errors="replace") as f:
        return f.read().count(line)


def server_ended(b):
    """Whether nothing listens on the interface's port any more."""
    host, port = b.base.split("//", 1)[1].rsplit(":", 1)
    try:
        socket.create_connection((host, int(port)), timeout=5).close()
        return False
    except OSError:
        return True


def close_tab(b):
    """A second tab of the session takes over; the first is closed."""
    first = b.driver.current_window_handle
    b.driver.execute_script("window.open('/summary.html')")
    b.wait(lambda d: len(d.window_handles) == 2, what="the second tab")
    b.driver.close()
    b.driver.switch_to.window(b.driver.window_handles[0])
    check(b.driver.current_window_handle != first, "the closed tab is still current")


def left_start(b, values):
    """The job's start waits for another tool on the settings page, and the
    operator leaves the page: Back, a reload, the tab closed. Each cancels
    the start: the installer says so, and the tool's end installs nothing.
    Then "Exit Installer" while the end page's "Run the last steps" waits
    for the tool: the page closes and the installer ends at once, its last
    steps not run."""
    login_with_secret(b, values["secret"])
    told = "The operator left the page before the installation started"
    rows = [
        ("Back", lambda: b.driver.back(), "select_components"),
        ("reload", lambda: b.driver.refresh(), "cp"),
        ("close", lambda: close_tab(b), "summary"),
    ]
    for what, leave, comes in rows:
        b.get("/summary.html")
        b.on_page("summary")
        torvi_core_chosen(b)
        components_taken(b)
        b.on_page("cp")
        held = HeldLocks(b.scratch)
        before = log_count(values, told)
        fill_settings(b, "admin@example.test", "secret-1")
        b.visible("#busy #stop-waiting")
        leave()
        b.wait(lambda d: log_count(values, told) > before, what=what + ": the installer taking the page's cancel")
        b.on_page(comes)
        held.end()
        if comes == "cp":
            # The page left shows its form again, as nothing started.
            b.visible("#settings-form")
        if comes == "summary":
            # The cancel was another tab's: this one says nothing of it.
            b.visible("#summary")
            check(not b.find("#start-cancelled").is_displayed(), what + ": another tab says the cancel")
        b.get("/summary.html")
        b.on_page("summary")
        check(not installed("torvi-core"), "%s: the left start installed torvi-core" % what)

    # A job stopped once its packages are in place; its end offers the last
    # steps, whose wait for the tool the operator leaves by the exit.
    choose_products(b, "loomsmith", "loomsmith-5.0", "Full")
    b.on_page("install_progress")
    b.wait(lambda d: os.path.exists(values["gate"] + "/started"), what="the held package script")
    b.find("#cancel").click()
    b.wait(EC.alert_is_present(), what="the cancel confirmation").accept()
    b.visible("#stopping")
    with open(values["gate"] + "/open", "w"):
        pass
    b.wait(lambda d: d.execute_script("return document.body.dataset.state || ''"), what="the end of the job")
    held = HeldLocks(b.scratch)
    b.visible("#finish-steps").click()
    b.visible("#busy #stop-waiting")
    b.find("#exit-installer").click()
    b.wait(EC.alert_is_present(), what="the exit confirmation").accept()
    b.visible("#exited")
    b.wait(lambda d: server_ended(b), what="the installer's end while the tool still works")
    check(held.process.poll() is None, "the tool ended before the installer")
    held.end()
    for mark in ("configured", "patched"):
        check(not os.path.exists(os.path.join(values["gate"], mark)), "the left last step ran: " + mark)


def pages_at_the_budget(b, values):
    """Logged in before a crowd comes (the test starts it once the file
    `ready` is there, and writes the file `go` once the crowd holds the
    server at its budget of connections): each of `count` loads of a page
    (`page`, one whose script asks the installer nothing), each a new
    navigation, has the page, its style sheet and its script, which marks
    the page ready."""
    path = values["page"]
    ready = "return document.body !== null && document.body.dataset.ready === 'yes'"
    b.get("/?secret=" + values["secret"])
    b.wait(lambda d: len(session_key(b)) == 32, what="the session's key")

    # The login's own way on (to the summary, which the stand-in installer
    # behind the server keeps reloading) may still come after the first
    # load of the page: it is loaded again until it stays.
    def first_page(d):
        if d.execute_script("return location.pathname") != path:
            b.get(path)
            return False
        return d.execute_script(ready)
    b.get(path)
    b.wait(first_page, what="the first page")
    b.failed_loads()
    with open(values["ready"], "w"):
        pass
    b.wait(lambda d: os.path.exists(values["go"]), what="the crowd at the budget")
    count = int(values["count"])
    failed = []
    for load in range(count):
        try:
            b.get("%s?load=%d" % (path, load))
            # The page itself, or the browser's own page of a failed load.
            page = b.driver.execute_script("return document.body ? document.body.dataset.page || '' : ''")
            missing = b.failed_loads()
            if page and not missing:
                # Ready, or a part of the page failed to load (the console
                # tells once: what it told is kept).
                def settled(d):
                    missing.extend(b.failed_loads())
                    return missing or d.execute_script(ready)
                b.wait(settled, what="the script of load %d" % load)
            styled = b.driver.execute_script(
                "return Array.from(document.styleSheets).some(s => s.cssRules.length > 0)")
            if not page or missing or not styled:
                failed.append("load %d: page %r, styled %r, %r" % (load, page, styled, missing))
        except WebDriverException as e:
            failed.append("load %d: %s" % (load, str(e).splitlines()[0]))
    check(not failed, "%d of %d loads failed: %r" % (len(failed), count, failed))


def stop_web_server():
    """SIGTERM to the service's web server (the younger of its two
    processes), which ends the whole service: the page's requests then find
    nobody."""
    named = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if b"--service-mode" in words:
            named.append(int(entry))
    check(len(named) == 2, "the service's processes: %r" % named)
    os.kill(max(named), signal.SIGTERM)


def service_stopped(b, values):
    """The service ends (SIGTERM) while the progress page watches a job
    whose package files the source holds: the page says that the installer
    stopped and how to start it again, and offers nothing that cannot work
    (no Cancel installation, no rows in progress, no tab or link of the
    ended interface)."""
    login_with_secret(b, values["secret"])
    torvi_core_chosen(b)
    components_taken(b)
    b.on_page("cp")
    set_source(values, "hold-debs")
    fill_settings(b, "admin@example.test", "secret-1")
    b.on_page("install_progress")
    b.wait(lambda d: os.path.exists(values["state"] + ".held"), what="the held request")
    b.visible("#progress")
    stop_web_server()
    notice = b.visible("#service-stopped")
    b.snapshot("service-stopped")
    check(notice.text == values["stopped"], "the page says %r" % notice.text)
    check(b.driver.execute_script("return document.body.dataset.service") == "stopped", "the page goes on")
    check(not b.finds("#cancel") and not b.finds("#products"), "the job's rows or its cancel stay")
    check(not b.error_text(), "the page says: " + b.error_text())
    dead = [a.get_attribute("href") for a in b.finds("a[href]")
            if a.is_displayed() and a.get_attribute("href").startswith(b.base + "/")]
    check(not dead, "links of the ended interface stay: %r" % dead)
    check(not b.finds("#header .tabs"), "the tabs stay")
    set_source(values, "")


def summary_drawn_while_icons_held(b, values):
    """The source holds the products' icons: once the summary's table is
    drawn, the wait notice is gone, while the icons are still on their way;
    they come once the source answers."""
    login_with_secret(b, values["secret"])
    b.visible("#summary")
    set_source(values, "hold-icons")
    b.driver.refresh()
    b.wait(lambda d: os.path.exists(values["state"] + ".held"), what="the held icon")
    b.visible("#summary")
    check(b.find('#products tr[data-product="torvi"]').is_displayed(), "the table lists no Torvi")
    b.snapshot("icons-held")

    def notice(d):
        return " ".join(n.text for n in d.find_elements(By.ID, "busy") if n.is_displayed())
    check(not notice(b.driver), "the notice stays above the table: " + notice(b.driver))
    source_back(b, values)
    b.wait(lambda d: d.find_elements(By.CSS_SELECTOR, '#products tr[data-product="torvi"] img.icon'),
           what="Torvi's icon")
    check(not notice(b.driver), "the notice came back with the icon: " + notice(b.driver))


def summary_then_exit(b, values):
    # The summary of an installed product leaves apt's files as found; the
    # footer's link ends the installer once confirmed.
    login_with_secret(b, values["secret"])
    check("Torvi" in b.find("#products").text, "the summary: " + b.find("#products").text)
    apt_files_restored("on the summary")
    b.find("#exit-installer").click()
    b.wait(EC.alert_is_present(), what="the exit confirmation").dismiss()
    check(b.find("#summary").is_displayed(), "the summary went without the confirmation")
    b.find("#exit-installer").click()
    b.wait(EC.alert_is_present(), what="the exit confirmation").accept()
    notice = b.visible("#exited")
    check(values["done"] in notice.text, "the page after the exit says " + notice.text)
    # No tab or link of the ended interface stays: only links that leave it.
    dead = [a.get_attribute("href") for a in b.finds("a[href]")
            if a.is_displayed() and a.get_attribute("href").startswith(b.base + "/")]
    check(not dead, "links of the ended interface stay: %r" % dead)
    check(not b.finds("#header .tabs"), "the tabs stay")


def failed_job(b, values):
    # A package whose script fails: the page gives apt's own reason, not
    # the log's advice.
    login_with_secret(b, values["secret"])
    choose_products(b, "loomsmith", "loomsmith-5.0", "Full")
    state = job_end(b)
    check(state == "failed", "the job ended " + state)
    reason = b.visible("#failure").text
    check(values["reason"] in reason, "the failure's reason is %r, without %r" % (reason, values["reason"]))
    check(values["advice"] not in reason, "the reason is the log's advice: %r" % reason)
    apt_files_restored("after the failed job")


def reconnect_and_proxy(b, values):
    b.get("/?secret=" + values["secret"])
    b.on_page("summary")
    # The source is not there: the warning with the way to try again.
    b.visible("#server-warning")
    check(not b.find("#summary").is_displayed(), "a summary without a source")
    for name in os.listdir(values["away"]):
        os.rename(os.path.join(values["away"], name), os.path.join(values["source"], name))
    b.driver.execute_script("document.body.dataset.ready = 'before'")
    b.find("#reconnect").click()
    b.on_page("summary")
    b.visible("#summary")
    check("Torvi" in b.find("#products").text, "the summary after reconnecting: " + b.find("#products").text)

    # A proxy port that is no number: refused in its field.
    b.get("/preferences.html")
    b.on_page("preferences")
    b.find("#proxy-use").click()
    host = b.find("#proxy-host")
    host.clear()
    host.send_keys("proxy.example.test")
    port = b.find("#proxy-port")
    port.clear()
    port.send_keys("80a")
    b.find("#save").click()
    b.wait(lambda d: "bad" in d.find_element(By.ID, "proxy-port").get_attribute("class").split(),
           what="the refused port marked")
    row = b.find("#row-proxy").text
    check(values["refusal"] in row, "the refusal is not beside the field: " + row)
    check(values["bad_fields"] in b.error_text(), "no notice of the refused value: " + b.error_text())
    check(b.driver.execute_script("return document.body.dataset.page") == "preferences", "the page was left")
    b.snapshot("refused-port")


def set_source(values, state):
    """Tells the source's server how to behave (source_server.py)."""
    with open(values["state"] + ".new", "w") as f:
        f.write(state)
    os.replace(values["state"] + ".new", values["state"])


def source_back(b, values):
    """Tells the source's server to serve, and waits until it answers."""
    import urllib.error
    import urllib.request
    set_source(values, "")

    def answers(d):
        try:
            urllib.request.urlopen(values["url"], timeout=5).close()
        except urllib.error.HTTPError:
            pass  # an answer all the same
        except OSError:
            return False
        return True
    b.wait(answers, what="the source serving again")


def source_warning(b, when):
    """The summary says the source cannot be reached, with the way to try
    again, and claims nothing about its products."""
    b.on_page("summary")
    b.visible("#server-warning")
    check(b.find("#reconnect").is_displayed(), "%s, no way to try reconnecting" % when)
    check(not b.find("#no-releases").is_displayed(),
          "%s, the page says the source has no products: %s" % (when, b.find("#no-releases").text))
    check(not b.find("#summary").is_displayed(), "%s, a summary without the source" % when)
    b.snapshot("source-warning")


def try_reconnecting(b):
    b.driver.execute_script("document.body.dataset.ready = 'before'")
    b.find("#reconnect").click()


def summary_back(b, when):
    b.on_page("summary")
    b.visible("#summary")
    check(not b.find("#server-warning").is_displayed(), "%s, the warning stays" % when)
    check("Torvi" in b.find("#products").text, "%s, the summary: %s" % (when, b.find("#products").text))


def source_failing_after_login(b, values):
    login_with_secret(b, values["secret"])
    check("Torvi" in b.find("#products").text, "the summary lists no Torvi: " + b.find("#products").text)
    for state in ("stopped", "503", "404"):
        set_source(values, state)
        b.get("/summary.html")
        source_warning(b, "the source " + state)
        set_source(values, "")
        try_reconnecting(b)
        summary_back(b, "reconnected after the source " + state)


def product_page_warning(b, values, when):
    """The product page says the source cannot be reached, as the summary
    does, with the way to try again and the way back to the summary."""
    b.on_page("iup")
    warning = b.visible("#server-warning")
    check(b.find("#reconnect").is_displayed(), "%s, no way to try reconnecting" % when)
    check(b.find("#back-to-summary a").is_displayed(), "%s, no way back to the summary" % when)
    check(not b.find("#products-form").is_displayed(), "%s, products offered without the source" % when)
    check(values["line"] in warning.text, "%s, the warning reads %r, not %r" % (when, warning.text, values["line"]))
    b.snapshot("product-page-warning")


def product_page_source_stopped(b, values):
    login_with_secret(b, values["secret"])
    set_source(values, "stopped")
    b.find("#action-iup").click()
    product_page_warning(b, values, "the source stopped")
    # Back: the page offers the products again.
    set_source(values, "")
    b.driver.execute_script("document.body.dataset.ready = 'before'")
    b.find("#reconnect").click()
    b.on_page("iup")
    b.visible("#products-form")
    check(b.finds('#products tr[data-product="torvi"]'), "no Torvi after reconnecting: " + b.find("#products").text)
    # Away again: the way back leads to the summary.
    set_source(values, "stopped")
    b.get("/iup.html")
    product_page_warning(b, values, "the source stopped again")
    set_source(values, "")
    b.find("#back-to-summary a").click()
    summary_back(b, "back from the product page")
    source_lost_at_continue(b, values)


def torvi_core_chosen(b):
    """From the summary: Torvi 10.0 with Custom, and its core component
    alone ticked on the components page."""
    choose_products(b, "torvi", "torvi-10.0", "Custom")
    b.on_page("select_components")
    b.visible("#components-form")
    for box in b.finds('#tree input[type="checkbox"][data-component]'):
        if box.is_enabled() and box.is_selected() != (box.get_attribute("data-component") == "core"):
            box.click()


def components_taken(b):
    """Continue on the components page, and again where the page names
    the dependencies of the choice; waits for the page that follows."""
    b.find("#continue").click()

    def next_step(d):
        shown = d.execute_script("return document.body.dataset.page")
        if shown != "select_components":
            return shown
        box = d.find_element(By.ID, "dependencies")
        return "dependencies" if box.is_displayed() else None
    step = b.wait(next_step, what="the step after the components")
    if step == "dependencies":
        # The theme needs the web interface: taken with it.
        b.find("#continue").click()
        b.wait(lambda d: d.execute_script("return document.body.dataset.page") != "select_components",
               what="the step after the dependencies")


def job_source_stopped(b, values):
    """The source stops once the components page shows: the job fails at
    apt-get's dependency check. Its page names the source, says only that
    the source did not answer, offers "Try reconnecting", and its log holds
    no list of the machine's packages. With the source back, "Try
    reconnecting" leads to the summary."""
    login_with_secret(b, values["secret"])
    torvi_core_chosen(b)
    set_source(values, "stopped")
    components_taken(b)
    if b.driver.execute_script("return document.body.dataset.page") == "cp":
        b.visible("#settings-form")
        fill_settings(b, "admin@example.test", "secret-1")
    state = job_end(b)
    check(state == "failed", "the job ended " + state)
    reason = b.visible("#failure").text
    check(values["url"] in reason and values["remedy"] in reason, "the failure does not name the source: " + reason)
    # The row says that the job failed; the box says why.
    check(not reason.startswith(values["failed"]), "the box says the failure again: " + reason)
    b.visible("#server-warning")
    check(b.find("#server-warning-lost").is_displayed() and not b.find("#server-warning-all").is_displayed(),
          "the job's page says what a page without the source says: " + b.find("#server-warning").text)
    log = b.find("#log").get_attribute("textContent")
    check(values["remedy"] in log, "the job's log lacks the failure, whole: " + log[-2000:])
    check("Installed in system packages" in log, "the job's log lacks the failure report: " + log[-2000:])
    check(values["listing"] not in log, "the job's log lists the machine's packages")
    source_back(b, values)
    b.find("#reconnect").click()
    b.on_page("summary")
    b.visible("#summary")
    check("Torvi" in b.find("#products").text, "the summary after reconnecting: " + b.find("#products").text)


def job_source_held(b, values):
    """The source holds its answers ("hold") or its package files alone
    ("hold-debs") once the settings page shows. All held, the job's start
    waits for the product's lines and the settings page names the source,
    as the product page does; the package files held, the job starts and
    its progress page names the source while apt-get waits for them, then
    looks as before once they come. Once the source answers, the job ends
    installed."""
    hold = values["hold"]
    during_job = hold == "hold-debs"
    login_with_secret(b, values["secret"])
    torvi_core_chosen(b)
    components_taken(b)
    b.on_page("cp")
    set_source(values, hold)
    fill_settings(b, "admin@example.test", "secret-1")
    if during_job:
        b.on_page("install_progress")
    b.wait(lambda d: os.path.exists(values["state"] + ".held"), what="the held request")

    def named(d):
        notice = d.find_element(By.ID, "busy")
        return notice.is_displayed() and values["waiting"] in notice.text
    b.wait(named, what="the notice to name the source")
    page = "install_progress" if during_job else "cp"
    check(b.shown_page() == page, "the held source left the page %s for %s" % (page, b.shown_page()))
    if during_job:
        check(b.find("#progress").is_displayed() and b.finds('#products tr[data-product="torvi"]'),
              "the progress page lost its rows: " + b.find("#content").text)
        check(not b.driver.execute_script("return document.body.dataset.state || ''"), "the job ended while held")
    b.snapshot("source-held-" + hold)
    source_back(b, values)
    if during_job:
        b.wait(lambda d: not d.find_element(By.ID, "busy").is_displayed(), what="the notice to go")
    state = job_end(b)
    check(state == "completed", "the job ended " + state + ": " + b.error_text() + " " + b.find("#failure").text)
    check(installed("torvi-core"), "torvi-core is not installed")


def continue_failed(b, when):
    """Continue on the product page with the source away: the page stays
    with the choice, says why, and offers "Try reconnecting"."""
    b.wait(lambda d: d.find_element(By.ID, "errorbox").is_displayed(), what="the failure at Continue, " + when)
    check(b.driver.execute_script("return document.body.dataset.page") == "iup", "%s, the page was left" % when)
    b.visible("#server-warning")
    check(b.find("#reconnect").is_displayed(), "%s, no way to try reconnecting" % when)
    check(b.find("#products-form").is_displayed(), "%s, the choice is gone" % when)
    # Continue works once the source is back: the warning does not say
    # that nothing can be done.
    check(b.find("#server-warning-lost").is_displayed() and not b.find("#server-warning-all").is_displayed(),
          "%s, the warning says: %s" % (when, b.find("#server-warning").text))
    b.snapshot("continue-failed")


def source_lost_at_continue(b, values):
    """From the summary: the source stops as Continue is clicked on the
    product page. "Cancel installation" leads to the summary's warning,
    never to a summary without products, and a reload lists the products
    once the source is back; Continue with the source back goes on."""
    choice = {"torvi": ("torvi-10.1", "Full")}
    b.find("#action-iup").click()
    b.on_page("iup")
    b.visible("#products-form")
    set_source(values, "stopped")
    pick(b, choice)
    continue_failed(b, "the source stopped at Continue")
    b.find("#cancel").click()
    b.wait(EC.alert_is_present(), what="the cancel confirmation").accept()
    source_warning(b, "cancelled after the failed Continue")
    source_back(b, values)
    b.driver.refresh()
    summary_back(b, "reloaded with the source back")
    check(b.find("#action-iup").is_displayed(), "the products cannot be installed: " + b.find("#summary").text)

    b.find("#action-iup").click()
    b.on_page("iup")
    b.visible("#products-form")
    set_source(values, "stopped")
    pick(b, choice)
    continue_failed(b, "the source stopped at Continue again")
    source_back(b, values)
    b.find("#continue").click()
    b.wait(lambda d: d.execute_script("return document.body.dataset.page") != "iup"
           or d.find_element(By.ID, "errorbox").is_displayed(), what="the page after Continue")
    check(b.driver.execute_script("return document.body.dataset.page") != "iup",
          "Continue with the source back failed: " + b.error_text())
    b.on_page("cp")
    b.visible("#settings-form")


def source_away_at_first_visit(b, values):
    # The installer's first question to the source waits: the page and its
    # wait notice come meanwhile.
    b.get("/?secret=" + values["secret"])
    b.wait(lambda d: os.path.exists(values["state"] + ".held"), what="the installer asking the source")
    b.wait(lambda d: d.execute_script("return document.body ? document.body.dataset.page || '' : ''") == "summary",
           what="the summary page while the source does not answer")
    notice = b.visible("#busy")
    check(values["notice"] in notice.text or values["waiting"] in notice.text, "the wait notice says " + notice.text)
    # A few seconds on, the notice names the source it waits for.
    b.wait(lambda d: values["waiting"] in d.find_element(By.ID, "busy").text, what="the notice to name the source")
    check(not b.find("#server-warning").is_displayed(), "the warning before the installer gave up")
    b.snapshot("waiting-for-source")
    set_source(values, "stopped")
    source_warning(b, "the source away at the first visit")
    # Still away: the warning again.
    try_reconnecting(b)
    source_warning(b, "reconnecting with the source still away")
    set_source(values, "")
    try_reconnecting(b)
    summary_back(b, "reconnected")


def wait_notice(b, values):
    # The installer's answer is held: the page says it waits, and after a
    # few seconds whose answer it waits for (the source).
    b.get("/?secret=" + values["secret"])
    b.wait(lambda d: os.path.exists(values["held"]), what="the held download")
    notice = b.visible("#busy")
    check(values["notice"] in notice.text or values["waiting"] in notice.text, "the wait notice says " + notice.text)
    check(b.driver.execute_script("return document.body.dataset.ready || ''") == "", "ready while waiting")
    b.wait(lambda d: values["waiting"] in d.find_element(By.ID, "busy").text, what="the notice to name the source")
    b.snapshot("waiting")
    with open(values["gate"], "w"):
        pass
    b.on_page("summary")
    b.visible("#summary")
    b.wait(lambda d: not d.find_element(By.ID, "busy").is_displayed(), what="the notice to go")


def self_upgrade(b, values):
    b.get("/?secret=" + values["secret"])
    b.wait(lambda d: d.execute_script("return document.body.dataset.page") == "summary", what="the summary")
    b.visible("#selfupgrade-prepare")
    b.snapshot("selfupgrade-prepare")
    with open(values["gate"], "w"):
        pass
    # The screens follow each other by themselves, up to the summary of the
    # restarted installer.
    b.wait(lambda d: d.execute_script(
        "const s = document.getElementById('summary'); return s !== null && !s.hidden"),
        what="the summary of the restarted installer")
    b.on_page("summary")
    check("Torvi" in b.find("#products").text, "the restarted installer's summary: " + b.find("#products").text)


def self_upgrade_unheld(b, values):
    # Nothing holds the download: the secret link is opened at once, or once
    # the new build has long been ready; either way the screens lead to the
    # restarted installer's summary, with no bare failure on the way and no
    # new login.
    time.sleep(float(values.get("delay", "0")))
    b.get("/?secret=" + values["secret"])
    b.wait(lambda d: d.execute_script("return document.body.dataset.page") == "summary", what="the summary")
    seen = set()

    def restarted(d):
        shown = d.execute_script(
            "const ids = ['selfupgrade-prepare', 'selfupgrade-ready', 'summary', 'errorbox'];"
            "return ids.filter(id => { const e = document.getElementById(id);"
            " return e !== null && !e.hidden && e.offsetParent !== null; });"
            " ") or []
        seen.update(shown)
        check(d.execute_script("return document.body.dataset.page") != "login", "the login page after the restart")
        check("errorbox" not in shown, "a failure on the way: " + b.error_text())
        return "summary" in shown
    b.wait(restarted, what="the summary of the restarted installer")
    b.on_page("summary")
    check("selfupgrade-ready" in seen, "the page never said the installer was updated: " + repr(sorted(seen)))
    check("Torvi" in b.find("#products").text, "the restarted installer's summary: " + b.find("#products").text)


SCENARIOS = {
    "left_start": left_start,
    "refused_start_keeps_session": refused_start_keeps_session,
    "blocked_summary": blocked_summary,
    "job_source_held": job_source_held,
    "cancel_pending_start": cancel_pending_start,
    "pages_at_the_budget": pages_at_the_budget,
    "job_source_stopped": job_source_stopped,
    "self_upgrade_unheld": self_upgrade_unheld,
    "upgrade_with_typical": upgrade_with_typical,
    "update_and_add_components": update_and_add_components,
    "cancelled_installation": cancelled_installation,
    "failed_patch": failed_patch,
    "blocked_start_asks_nothing": blocked_start_asks_nothing,
    "failed_job": failed_job,
    "summary_then_exit": summary_then_exit,
    "service_stopped": service_stopped,
    "summary_drawn_while_icons_held": summary_drawn_while_icons_held,
    "reconnect_and_proxy": reconnect_and_proxy,
    "wait_notice": wait_notice,
    "source_failing_after_login": source_failing_after_login,
    "source_away_at_first_visit": source_away_at_first_visit,
    "product_page_source_stopped": product_page_source_stopped,
    "self_upgrade": self_upgrade,
    "whole_installation": whole_installation,
    "refused_logins": refused_logins,
    "key_in_no_address": key_in_no_address,
    "catalogue_texts": catalogue_texts,
    "italian": italian,
    "source_trust": source_trust,
    "source_refused": source_refused,
}


def main():
    scenario, base, scratch, artifacts = sys.argv[1:5]
    values = dict(arg.split("=", 1) for arg in sys.argv[5:])
    browser = Browser(base, scratch, values.get("screenshots", ""))
    try:
        SCENARIOS[scenario](browser, values)
        browser.no_alert()
        # Every address the pages use is there (the site's icon included).
        missing = [m for m in browser.failed_loads() if " 404" in m]
        check(not missing, "addresses not found: " + repr(missing))
    except Exception as e:
        traceback.print_exc()
        try:
            browser.save(artifacts)
            print("FAILED: %s; screenshot and page source in %s" % (e, artifacts))
        except Exception as saving:
            print("FAILED: %s; nothing saved: %s" % (e, saving))
        return 1
    finally:
        browser.quit()
    try:
        for after in AFTER_QUIT:
            after(scratch)
    except Exception as e:
        traceback.print_exc()
        print("FAILED: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
