#!/usr/bin/python3
"""Drives a real headless Chromium through kelvo-server's web face, as a visitor would.

Run by the web face test with a JSON file saying where the server is and what to expect:
    /usr/bin/python3 tests/server/web/browser_check.py JOB.json
It opens a share link and downloads the file through the page's button, photographs the transfer
pages, and sends files through one of them. It prints one JSON line, {"downloaded": PATH,
"stored": [NAME, ...]}, and exits 0; on any failure it says why on stderr, leaves failure.png
beside the other pictures and exits 1.

The browser trusts the server's development authority through its own certificate store, as a
person's would after importing it, rather than ignoring certificate errors: a page that only
works with the checks off would prove little.
"""

import json
import os
import shutil
import subprocess
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

WIDTH, HEIGHT = 1280, 860
POLL = 0.1  # seconds between looks at something the browser is still doing
DOWNLOAD_LIMIT = 60
SEND_LIMIT = 120
PAGE_LIMIT = 30


class Failure(Exception):
    pass


def wait_for(what, limit, look):
    """Polls look() until it returns something true, which it returns; gives up after `limit` s."""
    deadline = time.monotonic() + limit
    while True:
        value = look()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"gave up after {limit} s waiting for {what}")
        time.sleep(POLL)


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def trust_authority(home, ca):
    """Makes a certificate store in the throwaway home with the authority trusted for servers."""
    nssdb = fresh_dir(os.path.join(home, ".pki", "nssdb"))
    for command in (["certutil", "-d", "sql:" + nssdb, "-N", "--empty-password"],
                    ["certutil", "-d", "sql:" + nssdb, "-A", "-t", "C,,", "-n", "kelvo-test", "-i", ca]):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise Failure(f"{' '.join(command)} failed: {done.stderr.strip() or done.stdout.strip()}")


def start_browser(work, ca):
    home = fresh_dir(os.path.join(work, "home"))
    trust_authority(home, ca)
    # Chromium reads its certificate store (and writes its caches) under HOME: keep both private.
    os.environ["HOME"] = home
    os.environ["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
    os.environ["XDG_CACHE_HOME"] = os.path.join(home, ".cache")
    downloads = fresh_dir(os.path.join(work, "downloads"))
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", f"--window-size={WIDTH},{HEIGHT}",
                 "--user-data-dir=" + fresh_dir(os.path.join(work, "profile")), "--no-first-run",
                 "--no-default-browser-check", "--password-store=basic", "--disable-dev-shm-usage",
                 "--disable-background-networking", "--disable-component-update", "--lang=it-IT"):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads,
        "download.prompt_for_download": False,
        "download.directory_upgrade": True,
        "safebrowsing.enabled": False,
        # A PDF would otherwise open in the viewer instead of landing in the folder.
        "plugins.always_open_pdf_externally": True,
        "intl.accept_languages": "it-IT,it",
    })
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path="/usr/bin/chromedriver", log_path=os.path.join(work, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    # The pictures are of the page, so the page (not the window around it) gets the size asked for.
    driver.set_window_size(WIDTH, HEIGHT)
    inner = driver.execute_script("return [window.innerWidth, window.innerHeight]")
    if inner != [WIDTH, HEIGHT]:
        driver.set_window_size(2 * WIDTH - inner[0], 2 * HEIGHT - inner[1])
    driver.set_page_load_timeout(PAGE_LIMIT)
    driver.set_script_timeout(PAGE_LIMIT)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    return driver, downloads


def check_console(driver, step, page_status_expected=False):
    """Fails on any error the page logged: a Content-Security-Policy refusal, a script error, a
    resource that did not load. The log is drained on reading, so each step sees its own. A page
    photographed on purpose may be an error page (an expired link's 410): its own status is then
    no error, though anything it fails to load still is."""
    own_status = driver.current_url + " - Failed to load resource: the server responded with a status of "
    problems = [entry["message"] for entry in driver.get_log("browser")
                if (entry.get("level") == "SEVERE" or "Content Security Policy" in entry.get("message", ""))
                and not (page_status_expected and entry.get("message", "").startswith(own_status))]
    if problems:
        raise Failure(f"{step}: the browser console shows errors:\n  " + "\n  ".join(problems))


def open_page(driver, url):
    driver.get(url)
    wait_for(f"{url} to finish loading", PAGE_LIMIT,
             lambda: driver.execute_script("return document.readyState") == "complete")
    # Pictures taken before the web fonts arrive show fallback fonts.
    driver.execute_async_script("const done = arguments[arguments.length - 1];"
                                "document.fonts.ready.then(() => done(true));")


def shoot(driver, shots, name):
    path = os.path.join(shots, name)
    if not driver.save_screenshot(path):
        raise Failure(f"could not save the screenshot {path}")


def same_bytes(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            left, right = x.read(1 << 20), y.read(1 << 20)
            if left != right:
                return False
            if not left:
                return True


def check_link(driver, job, downloads):
    open_page(driver, job["link"])
    text = driver.find_element(By.TAG_NAME, "body").text
    if job["link_name"] not in text:
        raise Failure(f"the link page does not show {job['link_name']!r}; it shows:\n{text}")
    buttons = driver.find_elements(By.XPATH, "//a[normalize-space()='Scarica'] | //button[normalize-space()='Scarica']")
    if not buttons:
        raise Failure(f"the link page has no 'Scarica' control; it shows:\n{text}")
    shoot(driver, job["shots"], "link-page.png")
    check_console(driver, "link page")
    buttons[0].click()

    def finished():
        names = os.listdir(downloads)
        if not names or any(n.endswith(".crdownload") for n in names):
            return None
        return names

    try:
        names = wait_for("the download to complete", DOWNLOAD_LIMIT, finished)
    except Failure as failure:
        raise Failure(f"{failure}; the downloads folder holds {os.listdir(downloads)}") from None
    if names != [job["link_name"]]:
        raise Failure(f"the download was saved as {names}, not as [{job['link_name']!r}]")
    path = os.path.join(downloads, names[0])
    if not same_bytes(path, job["link_file"]):
        raise Failure(f"the downloaded {path} ({os.path.getsize(path)} bytes) differs from {job['link_file']} "
                      f"({os.path.getsize(job['link_file'])} bytes)")
    check_console(driver, "link download")
    return path


def shoot_pages(driver, job):
    for page in job.get("pages", []):
        open_page(driver, page["url"])
        shoot(driver, job["shots"], page["shot"])
        check_console(driver, page["url"], page_status_expected=True)


def send_files(driver, job):
    send = job["send"]
    open_page(driver, send["url"])
    driver.find_element(By.ID, "from").send_keys(send["from"])
    driver.find_element(By.ID, "note").send_keys(send["note"])
    # The picker is hidden behind its drop zone; a file input takes paths all the same.
    driver.find_element(By.ID, "files").send_keys("\n".join(send["files"]))
    button = driver.find_element(By.ID, "send")
    wait_for("the send button to be enabled", PAGE_LIMIT, button.is_enabled)
    button.click()

    def settled():
        rows = driver.find_elements(By.CSS_SELECTOR, ".file-row")
        states = [row.get_attribute("data-state") for row in rows]
        for row, state in zip(rows, states):
            if state == "failed":
                raise Failure(f"sending failed: {row.text!r}")
        return rows if len(rows) == len(send["files"]) and all(s == "done" for s in states) else None

    rows = wait_for(f"{len(send['files'])} files to be sent", SEND_LIMIT, settled)
    stored = [row.get_attribute("data-stored-name") for row in rows]
    if not all(stored):
        raise Failure(f"a sent file's row has no stored name: {stored}")
    shoot(driver, job["shots"], "transfer-page-sent.png")
    check_console(driver, "transfer page send")
    return stored


def main():
    if len(sys.argv) != 2:
        print("usage: browser_check.py JOB.json", file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        job = json.load(f)
    # Chromium wants an absolute download folder, and the caller may have given relative ones.
    for key in ("shots", "work"):
        job[key] = os.path.abspath(job[key])
    os.makedirs(job["shots"], exist_ok=True)
    # A picture of an earlier run's failure would otherwise stay beside this run's.
    if os.path.exists(os.path.join(job["shots"], "failure.png")):
        os.remove(os.path.join(job["shots"], "failure.png"))
    os.makedirs(job["work"], exist_ok=True)
    driver = None
    try:
        driver, downloads = start_browser(job["work"], job["ca"])
        downloaded = check_link(driver, job, downloads)
        shoot_pages(driver, job)
        stored = send_files(driver, job)
    except Exception as failure:  # whatever went wrong, its reason and a picture go out
        what = failure.msg if isinstance(failure, WebDriverException) and failure.msg else failure
        print(f"browser check failed: {type(failure).__name__}: {what}", file=sys.stderr)
        if driver is not None:
            try:
                print(f"  at {driver.current_url}", file=sys.stderr)
                driver.save_screenshot(os.path.join(job["shots"], "failure.png"))
            except WebDriverException:
                pass
        print(f"  the browser driver's log: {os.path.join(job['work'], 'chromedriver.log')}", file=sys.stderr)
        return 1
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:  # a browser that already died leaves nothing to stop
                pass
    sys.stdout.reconfigure(encoding="utf-8")
    print(json.dumps({"downloaded": downloaded, "stored": stored}, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
