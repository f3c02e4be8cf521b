// Starts Debian's Chromium, kept off the network, and opens the assembled launcher page in it.
import { readFileSync, mkdirSync } from "node:fs";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, "../..");
export const artifacts = process.env.MK_WEB_ARTIFACTS ?? join(root, "build/test-artifacts/web");
// tests/web/run writes the page that the C++ `page` assembles here before the tests start.
export const pageFile = process.env.MK_PAGE_FILE ?? join(artifacts, "launcher.html");
const pageUrl = pathToFileURL(pageFile).href;

const flags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export const axeSource = readFileSync(join(here, "node_modules/axe-core/axe.min.js"), "utf8");

// One browser; Playwright gives it a fresh temporary profile folder and removes it on close.
export async function startBrowser() {
  mkdirSync(artifacts, { recursive: true });
  readFileSync(pageFile); // fails early and clearly when the page was not assembled
  const browser = await chromium.launch({
    executablePath: process.env.MK_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: flags,
  });
  return { browser, close: () => browser.close() };
}

// Opens the page in a context of its own (closed with the page), so a fake clock or a host
// function never leaks into another test. With hosts, the named host functions exist before the
// page's script runs; each call is recorded in window.__calls as [name, ...args]. ready is what
// "launcherReady" answers ("pending": never). init is a further script run before the page's.
// With clock, the page's timers wait for page.clock.runFor. Page errors are collected in errors.
export async function openPage(b, { fragment = "", hosts = null, ready = null, clock = false, init = null,
                                    viewport = { width: 1100, height: 660 } } = {}) {
  const context = await b.browser.newContext({ viewport });
  // Nothing but the page file and its inline data may load.
  await context.route(/^(?!file:|data:)/, (route) => route.abort());
  const page = await context.newPage();
  page.on("close", () => context.close().catch(() => {}));
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  if (hosts) {
    await page.addInitScript(({ names, ready }) => {
      window.__calls = [];
      for (const name of names) {
        window[name] = (...args) => {
          window.__calls.push([name, ...args]);
          if (name !== "launcherReady") return Promise.resolve(null);
          return ready === "pending" ? new Promise(() => {}) : Promise.resolve(ready);
        };
      }
    }, { names: hosts, ready });
  }
  if (init) await page.addInitScript(init);
  await page.goto(pageUrl + (fragment ? "#" + fragment : ""));
  await page.evaluate(() => document.fonts.ready);
  // The page asks for its state once it has drawn; a test starts from the answer drawn.
  if (hosts && hosts.includes("launcherReady") && ready !== "pending") {
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === "launcherReady"));
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  }
  // From here on page time moves only when the test runs the clock.
  if (clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  return { page, errors };
}

export const allHosts = [
  "launcherReady", "launcherPlay", "launcherRetry", "launcherPassword", "launcherCancelPassword",
  "launcherOption", "launcherOpen", "launcherPause",
];

// What the page shows, read in one go.
export async function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      status: $("status").textContent,
      detail: $("detail").textContent,
      amount: $("amount").textContent,
      installed: $("installed").textContent,
      latest: $("latest").textContent,
      latestWarn: $("latest").classList.contains("warn"),
      checks: $("checks").textContent,
      barClass: $("bar").className,
      // The fill is scaled from the left: its share of the bar in percent, as the page rounds it.
      fillWidth: Math.round(parseFloat($("fill").style.getPropertyValue("--fill")) * 1000) / 10,
      pauseShown: !$("pause").hidden,
      pauseLabel: $("pause").textContent,
      pauseMain: $("pause").classList.contains("main"),
      playEnabled: !$("play").disabled,
      playNote: $("playNote").textContent,
      autoPlay: $("autoPlay").checked,
      keepOpen: $("keepOpen").checked,
      retryEnabled: !$("retry").disabled,
      hint: $("notesHint").textContent,
      notesText: $("notes").innerText,
      pwShown: !$("pw").hidden,
      pwText: $("pwText").textContent,
      pwWrongLook: $("pwText").classList.contains("bad"),
    };
  });
}

export async function set(page, state) {
  await page.evaluate((s) => window.app.set(s), state);
}
