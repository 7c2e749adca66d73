#!/usr/bin/env python3
"""The report page of quenmoor-scan --report, opened in a real browser.

  report_page_test.py --runner WINE_RUN --scanner EXE --samples DIR
                      --fixtures DIR --artifacts DIR

Scans the samples and a folder of plug-ins with hostile names, each with
--report, as a user does, and opens each page in headless Chromium through
its WebDriver (Debian's chromium, chromium-driver and python3-selenium):

- the samples' page renders with no console error, its figures and table
  hold what the catalogue holds, a click on a heading sorts the table (and a
  second click the other way), and its filters keep the rows they should;
- the hostile page shows every hostile text as text: no alert, no element or
  handler injected, no console error (the page's content security policy
  would report a blocked one there).

Screenshots of both pages stay in the artifacts folder (report-page.png,
report-page-hostile.png), with the pages themselves. Exits with 0 when
everything holds, 1 with the faults on standard error otherwise.
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

# Chromium as root, with nothing of its own reaching for the network.
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--window-size=1280,1000"]

HOSTILE_NAME = "<img src=x onerror=alert(1)>"
HOSTILE_VENDOR = "</script><script>alert(2)</script>"
HOSTILE_PRODUCT = "\"><svg onload=alert(3)>"
# Windows keeps < > and " out of file names; what it allows goes in the folder's.
HOSTILE_FOLDER = "hostile & 'folder' \u2028 #x"
HOSTILE_CRASH = "Crash & 'quote'"


class Faults:
    def __init__(self):
        self.found = []

    def check(self, holds, text):
        if not holds:
            self.found.append(text)
        return holds


def windows_path(path):
    """The path as a Windows program under Wine names it."""
    return "Z:" + str(path).replace("/", "\\")


def scan(args, plugins, catalogue, report):
    """Runs the client on plugins with --report; its exit code and output."""
    # Wine hands a program its arguments in the locale's character set.
    environment = dict(os.environ)
    if "UTF-8" not in subprocess.run(["locale", "charmap"], capture_output=True, text=True).stdout:
        environment["LC_ALL"] = "C.UTF-8"
    done = subprocess.run([args.runner, args.scanner, "--catalogue", windows_path(catalogue), "--timeout", "30",
                           "--report", windows_path(report), windows_path(plugins)],
                          stdin=subprocess.DEVNULL, capture_output=True, env=environment, timeout=240)
    return done.returncode, done.stdout.decode("utf-8", "replace") + done.stderr.decode("utf-8", "replace")


def expected_rows(catalogue):
    """The table's rows as the catalogue gives them, in its order: (name,
    platform, outcome) of every plug-in and of every module that holds none."""
    rows = []
    for module in json.loads(catalogue.read_text(encoding="utf-8"))["modules"]:
        if not module.get("plugins"):
            rows.append((module["path"].split("\\")[-1], "", module["outcome"]))
        for plugin in module.get("plugins", []):
            rows.append((plugin["name"], plugin["platform"], plugin.get("outcome", "ok")))
    return rows


def open_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in CHROMIUM_FLAGS + [f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # An alert stays open, for the test to find, instead of being dismissed.
    options.set_capability("unhandledPromptBehavior", "ignore")
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


def load(driver, page, faults, where):
    """Opens the page; checks that no alert is up and nothing went to the
    console as an error."""
    driver.get(pathlib.Path(page).as_uri())
    try:
        text = driver.switch_to.alert.text
        faults.check(False, f"{where}: an alert is up: {text!r}")
        driver.switch_to.alert.dismiss()
    except NoAlertPresentException:
        pass
    errors = [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    faults.check(not errors, f"{where}: console errors: {errors}")


def column(driver, key):
    """The texts of a column's cells, as shown, top to bottom."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#plugin-table tbody td.' + arguments[0])].map((c) => c.textContent);",
        key)


def screenshot(driver, path):
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(1280, max(600, height + 40))
    driver.save_screenshot(str(path))


def check_samples(args, driver, work, faults):
    catalogue = work / "samples.json"
    page = pathlib.Path(args.artifacts) / "report-page.html"
    code, output = scan(args, pathlib.Path(args.samples), catalogue, page)
    # 1: the crashing sample; 3: a machine that runs no 32-bit programs leaves
    # the 32-bit samples unscanned. The page is written either way.
    if not faults.check(code in (0, 1, 3) and "Report: " in output and page.exists(),
                        f"samples: exit code {code}, no page:\n{output}"):
        return
    rows = expected_rows(catalogue)
    modules = len(json.loads(catalogue.read_text(encoding="utf-8"))["modules"])
    load(driver, page, faults, "samples")

    figures = {card.find_element(By.CLASS_NAME, "title").text: card.find_element(By.CLASS_NAME, "count").text
               for card in driver.find_elements(By.CSS_SELECTOR, "#figures .figure:not(.chart)")}
    faults.check(figures.get("modules") == str(modules), f"samples: figures {figures}, {modules} modules")
    faults.check(figures.get("plug-ins") == str(sum(1 for row in rows if row[1])),
                 f"samples: figures {figures}, rows {rows}")
    charts = [chart.find_element(By.CLASS_NAME, "title").text for chart in
              driver.find_elements(By.CSS_SELECTOR, "#figures .chart")]
    faults.check({"By platform", "By outcome"} <= set(charts), f"samples: charts {charts}")
    names = [row[0] for row in rows]
    faults.check(column(driver, "name") == names, f"samples: names {column(driver, 'name')}, expected {names}")

    # Sorting: a click on Name sorts by it, a second click the other way.
    heading = driver.find_element(By.CSS_SELECTOR, "#plugin-table th[data-key='name']")
    heading.find_element(By.TAG_NAME, "button").click()
    ascending = sorted(names, key=str.casefold)
    faults.check(column(driver, "name") == ascending and heading.get_attribute("aria-sort") == "ascending",
                 f"samples: after one click {column(driver, 'name')}, expected {ascending}")
    heading.find_element(By.TAG_NAME, "button").click()
    descending = sorted(names, key=str.casefold, reverse=True)
    faults.check(column(driver, "name") == descending and heading.get_attribute("aria-sort") == "descending",
                 f"samples: after two clicks {column(driver, 'name')}, expected {descending}")

    # Filters: a text the names hold, ignoring letter case; one platform;
    # each outcome the catalogue holds.
    name_filter = driver.find_element(By.ID, "filter-name")
    name_filter.send_keys("QUARRY")
    quarry = sorted((row[0] for row in rows if "quarry" in row[0].casefold()), key=str.casefold, reverse=True)
    faults.check(column(driver, "name") == quarry, f"samples: names with quarry {column(driver, 'name')}")
    name_filter.send_keys(Keys.BACKSPACE * len("QUARRY"))
    faults.check(len(column(driver, "name")) == len(rows), "samples: the cleared filter keeps rows out")
    for key, position in (("platform", 1), ("outcome", 2)):
        choice = Select(driver.find_element(By.ID, f"filter-{key}"))
        for value in sorted({row[position] for row in rows if row[position]}):
            choice.select_by_visible_text(value)
            shown = column(driver, key)
            wanted = sum(1 for row in rows if row[position] == value)
            faults.check(shown == [value] * wanted, f"samples: {key} {value}: {shown}, expected {wanted} rows")
        choice.select_by_visible_text("all")
    faults.check(driver.find_element(By.ID, "shown").text == f"{len(rows)} of {len(rows)} shown",
                 f"samples: {driver.find_element(By.ID, 'shown').text}")
    screenshot(driver, pathlib.Path(args.artifacts) / "report-page.png")


def check_hostile(args, driver, work, faults):
    plugins = work / HOSTILE_FOLDER
    plugins.mkdir()
    fixture = pathlib.Path(args.fixtures) / "fx_effect.dll"
    shutil.copyfile(fixture, plugins / "Hostile.dll")
    (plugins / "Hostile.cfg").write_text(
        f"trace=0\nid=0x484F5354\nname={HOSTILE_NAME}\nvendor={HOSTILE_VENDOR}\nproduct={HOSTILE_PRODUCT}\n"
        "category=1\n", encoding="utf-8")
    shutil.copyfile(fixture, plugins / f"{HOSTILE_CRASH}.dll")
    (plugins / f"{HOSTILE_CRASH}.cfg").write_text("trace=0\ncrash=entry\n", encoding="utf-8")
    catalogue = plugins / "catalogue & 'x'.json"
    page = pathlib.Path(args.artifacts) / "report-page-hostile.html"
    code, output = scan(args, plugins, catalogue, page)
    if not faults.check(code == 1 and page.exists(), f"hostile: exit code {code}, page:\n{output}"):
        return
    load(driver, page, faults, "hostile")
    faults.check(column(driver, "name") == [f"{HOSTILE_CRASH}.dll", HOSTILE_NAME],
                 f"hostile: names {column(driver, 'name')}")
    faults.check(column(driver, "vendor") == ["", HOSTILE_VENDOR], f"hostile: vendors {column(driver, 'vendor')}")
    source = driver.execute_script("return document.querySelector('header .path').textContent")
    faults.check(source == windows_path(catalogue), f"hostile: catalogue shown as {source!r}")
    failure = driver.execute_script("return document.querySelector('#failure-list .path').textContent")
    faults.check(failure == windows_path(plugins / f"{HOSTILE_CRASH}.dll"), f"hostile: failure of {failure!r}")
    injected = driver.execute_script("""
        const found = [...document.querySelectorAll('img, iframe, object, embed, svg script')]
            .map((e) => e.outerHTML);
        for (const e of document.querySelectorAll('*'))
            for (const attribute of e.attributes)
                if (attribute.name.startsWith('on'))
                    found.push(e.tagName + ' ' + attribute.name);
        if (document.scripts.length !== 2)
            found.push(document.scripts.length + ' scripts');
        return found;""")
    faults.check(not injected, f"hostile: injected into the page: {injected}")
    screenshot(driver, pathlib.Path(args.artifacts) / "report-page-hostile.png")
    load(driver, page, faults, "hostile, after the checks")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runner", required=True, help="runs a Windows program: the build's wine-run")
    parser.add_argument("--scanner", required=True, help="quenmoor-scan.exe")
    parser.add_argument("--samples", required=True, help="the staged sample plug-ins")
    parser.add_argument("--fixtures", required=True, help="the fixture plug-ins (fx_effect.dll)")
    parser.add_argument("--artifacts", required=True, help="where the pages and screenshots are kept")
    args = parser.parse_args()
    pathlib.Path(args.artifacts).mkdir(parents=True, exist_ok=True)
    faults = Faults()
    work = pathlib.Path(tempfile.mkdtemp(prefix="report_page."))
    driver = None
    try:
        driver = open_browser(work / "profile")
        check_samples(args, driver, work, faults)
        check_hostile(args, driver, work, faults)
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(work, ignore_errors=True)
    for fault in faults.found:
        print(f"FAIL: {fault}", file=sys.stderr)
    if not faults.found:
        print(f"report pages checked; screenshots in {args.artifacts}")
    return 1 if faults.found else 0


if __name__ == "__main__":
    sys.exit(main())
