// The launcher page in a real browser: the sample states, app.set, the host calls, the keys, the
// layout and accessibility. Runs on the page exactly as the C++ `page` assembles it.
import { describe, it as test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startBrowser, openPage, view, set, allHosts, artifacts, axeSource } from "./browser.mjs";

const NO_NOTES = "Patch notes show here once the launcher has reached the server.";
const PW_ASK = "Enter the tester password from your invite. The launcher remembers it.";
const PW_WRONG = "That password didn't work. Check your invite and try again.";

// A hung browser call fails its test instead of stalling the run.
const it = (name, fn) => test(name, { timeout: 90_000 }, fn);

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the page as the host does, with app.set driven by the test alone.
async function hosted(options = {}) {
  return openPage(browser, { hosts: allHosts, ready: { phase: "" }, ...options });
}

const release = (version, isNew, notes, date) => ({ version, ...(date ? { date } : {}), notes, new: isNew });

describe("sample states in a plain browser", () => {
  const samples = {
    ready: {
      status: "Ready to play", detail: "", amount: "", installed: "0.2.3", latest: "0.2.3",
      latestWarn: false, checks: "Checked automatically", barClass: "full", pauseShown: false,
      playEnabled: true, playNote: "Version 0.2.3", pwShown: false,
    },
    updating: {
      status: "Downloading version 0.2.3", amount: "91.6 MB of 229.8 MB \u00b7 10.9 MB/s",
      installed: "0.2.2", latest: "0.2.3", latestWarn: true, barClass: "", fillWidth: 39.8,
      pauseShown: true, pauseLabel: "Pause", pauseMain: false, playEnabled: false, playNote: "Updating",
    },
    offline: {
      status: "Can't reach the update server",
      detail: "Trying again in 30 seconds. You can still play version 0.2.2.", amount: "",
      installed: "0.2.2", latest: "-", latestWarn: false, checks: "Server out of reach", barClass: "bad",
      pauseShown: false, playEnabled: true, playNote: "Play version 0.2.2",
    },
    paused: {
      status: "Download paused", detail: "Nothing is lost if you close the launcher now.",
      amount: "1.21 GB of 3.82 GB", installed: "Not installed", latest: "0.2.3", latestWarn: false,
      barClass: "paused", fillWidth: 31.7, pauseShown: true, pauseLabel: "Resume", pauseMain: true,
      playEnabled: false, playNote: "Paused",
    },
    password: {
      status: "Checking for updates", amount: "", installed: "Not installed", barClass: "busy",
      pauseShown: false, playEnabled: false, playNote: "Checking for updates", retryEnabled: false,
      pwShown: true, pwText: PW_ASK, pwWrongLook: false,
    },
  };

  for (const [name, want] of Object.entries(samples)) {
    it(`shows the "${name}" sample`, async () => {
      const { page, errors } = await openPage(browser, { fragment: name });
      const got = await view(page);
      for (const [key, value] of Object.entries(want)) assert.equal(got[key], value, `${name}: ${key}`);
      // Every sample carries the same notes (two new releases, one older) and both options off.
      assert.equal(got.hint, "2 new versions since you last played");
      assert.equal(got.autoPlay, false);
      assert.equal(got.keepOpen, false);
      assert.equal(await page.locator("#notes .rel").count(), 3);
      assert.equal(await page.locator("#notes .rel.old").count(), 1);
      await page.screenshot({ path: join(artifacts, `${name}.png`), animations: "disabled" });
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  it("falls back to the ready sample for an unknown fragment", async () => {
    for (const fragment of ["nonsense", "constructor", "READY"]) {
      const { page } = await openPage(browser, { fragment });
      const got = await view(page);
      assert.equal(got.status, "Ready to play", fragment);
      assert.equal(got.playNote, "Version 0.2.3", fragment);
      await page.close();
    }
  });

  it("is an English document titled for the game", async () => {
    const { page } = await openPage(browser);
    assert.equal(await page.title(), "Morvane: Kelbrin");
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await page.getAttribute(".logo img", "alt"), "Morvane: Kelbrin");
    // The display face is the inlined one, not a fallback.
    assert.equal(await page.evaluate(() => document.fonts.check('600 22px "Cinzel"')), true);
    const loaded = await page.evaluate(() => [...document.fonts].filter((f) => f.status === "loaded").length);
    assert.ok(loaded >= 1);
    await page.close();
  });
});

describe("app.set", () => {
  let page, errors;
  before(async () => {
    ({ page, errors } = await hosted());
  });
  after(async () => {
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("starts from the state written into the markup", async () => {
    // The host has not answered "launcherReady" yet.
    const { page: fresh } = await openPage(browser, { hosts: ["launcherReady"], ready: "pending" });
    const got = await view(fresh);
    assert.equal(got.status, "Starting");
    assert.equal(got.barClass, "busy");
    assert.equal(got.playEnabled, false);
    assert.equal(got.playNote, "Checking for updates");
    assert.equal(got.installed, "-");
    assert.equal(got.latest, "-");
    assert.equal(got.pwShown, false);
    await fresh.close();
  });

  it("shows a check with nothing to download as a sweeping bar", async () => {
    await set(page, { phase: "checking", status: "Checking for updates", total: 0, got: 5 });
    let got = await view(page);
    assert.equal(got.barClass, "busy");
    assert.equal(got.amount, "");
    assert.equal(got.pauseShown, false);
    assert.equal(got.playNote, "Checking for updates");
    assert.equal(got.retryEnabled, false);
    await set(page, { phase: "checking", total: 0, canPlay: true, installed: "0.2.2" });
    got = await view(page);
    assert.equal(got.playEnabled, true);
    assert.equal(got.playNote, "Play version 0.2.2");
    // The sweep's own width wins over the last set width.
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("fill")).animationName), "sweep");
  });

  it("shows a paused download with its reassurance, grey bar and no speed", async () => {
    await set(page, { phase: "checking", status: "Downloading", detail: "Data/world.pak",
                      got: 524288, total: 2097152, speed: 900000, paused: true, installed: "0.2.2" });
    const got = await view(page);
    assert.equal(got.status, "Download paused");
    assert.equal(got.detail, "Nothing is lost if you close the launcher now.");
    assert.equal(got.amount, "512 KB of 2.0 MB");
    assert.equal(got.barClass, "paused");
    assert.equal(got.fillWidth, 25);
    assert.deepEqual([got.pauseShown, got.pauseLabel, got.pauseMain], [true, "Resume", true]);
    assert.equal(got.playNote, "Paused");
    // Paused with nothing planned still offers Resume.
    await set(page, { phase: "checking", paused: true });
    const idle = await view(page);
    assert.deepEqual([idle.pauseShown, idle.pauseLabel, idle.amount], [true, "Resume", ""]);
  });

  it("fills the bar to 100 % when more arrived than planned", async () => {
    await set(page, { phase: "checking", got: 3000, total: 1000, speed: 1 });
    const got = await view(page);
    assert.equal(got.fillWidth, 100);
    assert.equal(got.barClass, "");
    assert.equal(got.playNote, "Updating");
  });

  it("rewrites only what a publication changed", async () => {
    // Every publication carries the whole state; during a download only the numbers move, and
    // each needless write costs the web view a layout and a repaint.
    const base = { phase: "checking", status: "Downloading version 0.2.3", detail: "2 file(s), 1.00 GB",
                   got: 104857600, total: 1073741824, speed: 52428800, installed: "0.2.2", latest: "0.2.3",
                   notes: [release("0.2.3", true, ["Frozen marsh."], "2025-03-14")], autoPlay: true };
    // Mutations of one set, as "id:kind" with the changed attribute's name.
    const changes = (state) => page.evaluate((s) => {
      const seen = new MutationObserver(() => {});
      seen.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      window.app.set(s);
      const out = seen.takeRecords().map((r) => {
        const node = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        return node.id + ":" + r.type + (r.attributeName ? "=" + r.attributeName : "");
      });
      seen.disconnect();
      return [...new Set(out)].sort();
    }, state);
    await set(page, base);
    assert.deepEqual(await changes(base), []);
    // 0.1 % of the bar further and a new speed: the fill, its value and the amount, nothing else.
    assert.deepEqual(await changes({ ...base, got: base.got + 1073742, speed: 40000000 }),
                     ["amount:childList", "bar:attributes=aria-valuenow", "fill:attributes=style"]);
    // Too little to move the bar: only the amount.
    assert.deepEqual(await changes({ ...base, got: base.got + 1073742 + 4096, speed: 41000000 }),
                     ["amount:childList"]);
    // What did change is all drawn.
    await set(page, { ...base, got: 2 * base.got, paused: true });
    const got = await view(page);
    assert.deepEqual([got.status, got.barClass, got.fillWidth, got.pauseLabel], ["Download paused", "paused", 19.5, "Resume"]);
  });

  it("writes sizes the page's way", async () => {
    const cases = [
      [0, "0 KB"], [511, "0 KB"], [512, "1 KB"], [1536, "2 KB"], [1048575, "1024 KB"],
      [1048576, "1.0 MB"], [1073741823, "1024.0 MB"], [1073741824, "1.00 GB"], [5905580032, "5.50 GB"],
    ];
    for (const [n, text] of cases) {
      await set(page, { phase: "checking", got: n, total: 1073741824, speed: n });
      const speed = n > 0 ? ` \u00b7 ${text}/s` : "";
      assert.equal((await view(page)).amount, `${text} of 1.00 GB${speed}`, String(n));
    }
  });

  it("chooses the bar's look and the PLAY note by phase", async () => {
    const cases = [
      [{ phase: "ready", canPlay: true, installed: "1.0" }, "full", "Version 1.0"],
      [{ phase: "playing", installed: "1.0" }, "full", "Game running"],
      [{ phase: "playing", canPlay: true, installed: "1.0" }, "full", "Play version 1.0"],
      [{ phase: "error", installed: "1.0" }, "bad", "Waiting"],
      [{ phase: "offline" }, "bad", "Not installed yet"],
      [{ phase: "waiting", installed: "1.0" }, "busy", "Waiting"],
      [{ phase: "" }, "busy", "Not installed yet"],
      [{ phase: "updating" }, "busy", "Checking for updates"],
      [{}, "busy", "Not installed yet"],
    ];
    for (const [state, bar, note] of cases) {
      await set(page, state);
      const got = await view(page);
      assert.equal(got.barClass, bar, JSON.stringify(state));
      assert.equal(got.playNote, note, JSON.stringify(state));
      assert.equal(got.playEnabled, state.canPlay === true, JSON.stringify(state));
    }
  });

  it("highlights a server version that differs from the installed one", async () => {
    const cases = [
      ["0.2.2", "0.2.3", true],
      ["", "0.2.3", false],
      ["0.2.3", "0.2.3", false],
      ["0.2.2", "", false],
    ];
    for (const [installed, latest, warn] of cases) {
      await set(page, { phase: "ready", installed, latest });
      const got = await view(page);
      assert.equal(got.latestWarn, warn, `${installed} / ${latest}`);
      assert.equal(got.installed, installed || "Not installed");
      assert.equal(got.latest, latest || "-");
    }
    const colour = () => page.evaluate(() => getComputedStyle(document.getElementById("latest")).color);
    assert.equal(await colour(), "rgb(255, 255, 255)");
    await set(page, { phase: "ready", installed: "0.2.2", latest: "0.2.3" });
    assert.equal(await colour(), "rgb(240, 200, 112)");
  });

  it("counts the new releases in the hint", async () => {
    const cases = [
      [[release("3", true, ["a"])], "1 new version since you last played"],
      [[release("3", true, ["a"]), release("2", true, ["b"]), release("1", true, ["c"])],
       "3 new versions since you last played"],
      [[release("3", false, ["a"]), release("2", false, ["b"])], ""],
    ];
    for (const [notes, hint] of cases) {
      await set(page, { phase: "ready", notes });
      assert.equal((await view(page)).hint, hint);
    }
  });

  it("says there are no notes yet when no release has any", async () => {
    const cases = [
      null,
      [],
      [release("3", true, null)],
      [release("3", false, []), release("2", false, [])],
    ];
    for (const notes of cases) {
      await set(page, { phase: "ready", notes });
      assert.equal(await page.locator("#notes > *").count(), 1, JSON.stringify(notes));
      assert.equal((await view(page)).notesText.trim(), NO_NOTES, JSON.stringify(notes));
    }
  });

  it("draws each release with its heading, date, NEW tag and notes", async () => {
    await set(page, { phase: "ready", notes: [
      release("0.3.0", true, [], "2025-04-01"),
      release("0.2.9", true, ["One", "Two"]),
      release("0.2.8", false, ["Old"], "2025-01-01"),
    ] });
    const blocks = await page.$$eval("#notes .rel", (els) => els.map((e) => ({
      cls: e.className,
      heading: e.querySelector("h3").innerText.replace(/\s+/g, " "),
      items: [...e.querySelectorAll("li")].map((li) => li.textContent),
      empty: e.querySelector(".empty")?.textContent ?? null,
    })));
    assert.deepEqual(blocks, [
      { cls: "rel new", heading: "Version 0.3.0 2025-04-01 NEW", items: [], empty: "No notes for this version." },
      { cls: "rel new", heading: "Version 0.2.9 NEW", items: ["One", "Two"], empty: null },
      { cls: "rel old", heading: "Version 0.2.8 2025-01-01", items: ["Old"], empty: null },
    ]);
  });

  it("shows markup in a version, date, note or status as its characters", async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    await set(page, {
      phase: "ready", status: evil, detail: evil, installed: "<b>1</b>", latest: '"&<i>',
      notes: [release(evil, true, [evil, "a & b \"q\" <br>"], "<u>today</u>")],
    });
    const got = await view(page);
    assert.equal(got.status, evil);
    assert.equal(got.installed, "<b>1</b>");
    assert.equal(got.latest, '"&<i>');
    assert.equal(await page.locator("#notes h3 span").first().textContent(), "Version " + evil);
    assert.deepEqual(await page.$$eval("#notes li", (els) => els.map((e) => e.textContent)),
                     [evil, "a & b \"q\" <br>"]);
    assert.equal(await page.locator("#notes .date").textContent(), "<u>today</u>");
    assert.equal(await page.locator("img, b, i, u, br").count(), 1); // the logo alone
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  it("does not redraw an unchanged notes list, so its scroll position stays", async () => {
    const notes = Array.from({ length: 12 }, (_, i) =>
      release(`0.${i}`, i < 2, Array.from({ length: 6 }, (_, j) => `Note ${i}.${j}`), "2025-01-01"));
    await set(page, { phase: "checking", notes });
    await page.evaluate(() => {
      const list = document.getElementById("notes");
      list.scrollTop = 300;
      list.firstElementChild.dataset.marker = "kept";
    });
    for (let i = 1; i <= 3; i++) {
      // The host sends a fresh copy of the same list with every publication.
      await set(page, { phase: "checking", got: i * 100, total: 1000, notes: structuredClone(notes) });
    }
    assert.equal(await page.evaluate(() => document.getElementById("notes").scrollTop), 300);
    assert.equal(await page.locator("#notes [data-marker=kept]").count(), 1);
    // A changed list is drawn again.
    notes[0].notes.push("Late addition");
    await set(page, { phase: "checking", notes });
    assert.equal(await page.locator("#notes [data-marker=kept]").count(), 0);
    assert.match((await view(page)).notesText, /Late addition/);
  });

  it("shows the options as the state says", async () => {
    for (const [autoPlay, keepOpen] of [[true, false], [false, true], [true, true], [false, false]]) {
      await set(page, { phase: "ready", autoPlay, keepOpen });
      const got = await view(page);
      assert.deepEqual([got.autoPlay, got.keepOpen], [autoPlay, keepOpen]);
    }
  });
});

describe("password dialog", () => {
  it("empties the field once when shown, focuses it 30 ms later, and keeps typing after that", async () => {
    const { page, errors } = await hosted({ clock: true });
    await set(page, { phase: "checking", askPassword: true });
    await page.clock.runFor(30);
    assert.equal(await page.evaluate(() => document.activeElement.id), "pwInput");
    await page.keyboard.type("first try");
    // The player answered; the host hides the dialog while it tries the password.
    await set(page, { phase: "checking", askPassword: false });
    assert.equal((await view(page)).pwShown, false);
    await page.focus("#site");

    // Refused: shown again, emptied at once, focused only after 30 ms.
    await set(page, { phase: "checking", askPassword: true, wrongPassword: true });
    let got = await view(page);
    assert.deepEqual([got.pwShown, got.pwText, got.pwWrongLook], [true, PW_WRONG, true]);
    assert.equal(await page.inputValue("#pwInput"), "");
    await page.clock.runFor(29);
    assert.equal(await page.evaluate(() => document.activeElement.id), "site");
    await page.clock.runFor(1);
    assert.equal(await page.evaluate(() => document.activeElement.id), "pwInput");

    // Later states that keep it shown leave what the player types alone.
    await page.keyboard.type("second");
    await set(page, { phase: "checking", askPassword: true, wrongPassword: true, status: "x" });
    await set(page, { phase: "checking", askPassword: true, wrongPassword: false });
    await page.clock.runFor(100);
    got = await view(page);
    assert.equal(await page.inputValue("#pwInput"), "second");
    assert.deepEqual([got.pwText, got.pwWrongLook], [PW_ASK, false]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("is a password field without completion or spell check", async () => {
    const { page } = await openPage(browser, { fragment: "password" });
    const attrs = await page.$eval("#pwInput", (e) =>
      [e.type, e.getAttribute("autocomplete"), e.getAttribute("spellcheck"), e.getAttribute("aria-label")]);
    assert.deepEqual(attrs, ["password", "off", "false", "Download password"]);
    await page.close();
  });
});

describe("host functions", () => {
  const calls = (page) => page.evaluate(() => window.__calls.splice(0));

  it("asks for its state once, after its first frames are drawn", async () => {
    // The host starts its first download on this call; a page still drawing would slow it.
    const init = () => {
      window.__frames = 0;
      const count = () => {
        window.__frames += 1;
        requestAnimationFrame(count);
      };
      requestAnimationFrame(count);
      const answer = window.launcherReady;
      window.launcherReady = (...args) => {
        window.__askedAt = { frames: window.__frames, font: document.fonts.status,
                             logo: Array.from(document.images).every((img) => img.complete) };
        return answer(...args);
      };
    };
    const { page, errors } = await hosted({ init });
    // Past the timer that asks for a page that draws no frame.
    await page.waitForTimeout(1700);
    assert.deepEqual(await calls(page), [["launcherReady"]]);
    const at = await page.evaluate(() => window.__askedAt);
    assert.ok(at.frames >= 2, `asked after ${at.frames} frames`);
    assert.equal(at.font, "loaded");
    assert.equal(at.logo, true);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("every control calls its host function with the right arguments", async () => {
    const ready = { phase: "checking", status: "Downloading", got: 10, total: 100, canPlay: true,
                    installed: "0.2.2", notes: null };
    const { page, errors } = await hosted({ ready });
    // Start-up asked the host once and drew its answer.
    assert.deepEqual(await calls(page), [["launcherReady"]]);
    assert.equal((await view(page)).status, "Downloading");

    // Retry is off while checking; PLAY follows canPlay alone.
    assert.equal((await view(page)).retryEnabled, false);
    await page.click("#play");
    assert.deepEqual(await calls(page), [["launcherPlay"]]);
    await set(page, { ...ready, phase: "ready" });
    await page.click("#retry");
    await page.click("#pause");
    await page.click("#site");
    await page.click("#folder");
    assert.deepEqual(await calls(page), [
      ["launcherRetry"], ["launcherPause", true], ["launcherOpen", "site"], ["launcherOpen", "folder"],
    ]);
    // No control changes the page itself: the label waits for the next state.
    assert.equal((await view(page)).pauseLabel, "Pause");

    // The pause argument follows the last state's flag, not the button's label.
    await set(page, { ...ready, paused: true });
    await page.click("#pause");
    assert.deepEqual(await calls(page), [["launcherPause", false]]);

    // Options report the box's new state; the row's text toggles the box too.
    await page.click("#autoPlay");
    await page.click("text=Keep the launcher open while playing");
    await page.click("#autoPlay");
    assert.deepEqual(await calls(page), [
      ["launcherOption", "autoPlay", true], ["launcherOption", "keepOpen", true],
      ["launcherOption", "autoPlay", false],
    ]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("the password form sends nothing for blanks and a password with its spaces", async () => {
    const { page, errors } = await hosted({ ready: { phase: "checking", askPassword: true } });
    await calls(page);
    for (const blank of ["", "   ", "\t "]) {
      await page.fill("#pwInput", blank);
      await page.press("#pwInput", "Enter");
      await page.click("text=Continue");
    }
    assert.deepEqual(await calls(page), []);
    await page.fill("#pwInput", "  open sesame ");
    await page.press("#pwInput", "Enter");
    await page.fill("#pwInput", "x");
    await page.click("text=Continue");
    await page.click("text=Not now");
    assert.deepEqual(await calls(page), [
      ["launcherPassword", "  open sesame "], ["launcherPassword", "x"], ["launcherCancelPassword"],
    ]);
    // The form never navigates anywhere.
    assert.match(page.url(), /launcher\.html$/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("controls do nothing and raise nothing where the host functions are missing or fail", async () => {
    const { page, errors } = await openPage(browser, { fragment: "updating" });
    await page.click("#pause");
    await page.click("#site");
    await page.click("#autoPlay");
    await page.close();
    const { page: failing, errors: failures } = await openPage(browser, { init: () => {
      window.launcherReady = () => Promise.resolve({ phase: "ready", canPlay: true, installed: "1" });
      window.launcherPlay = () => Promise.reject(new Error("host refused"));
      window.launcherOpen = () => { throw new Error("host threw"); };
    } });
    await failing.click("#play");
    await failing.click("#site");
    await failing.evaluate(() => new Promise((done) => setTimeout(done, 0)));
    assert.deepEqual(errors, []);
    assert.deepEqual(failures, []);
    await failing.close();
  });
});

describe("keys and context menu", () => {
  it("suppresses reload, print, find and the context menu, and only those", async () => {
    const { page } = await hosted();
    const cases = [
      [{ key: "F5" }, true],
      [{ key: "r", ctrlKey: true }, true],
      [{ key: "p", ctrlKey: true }, true],
      [{ key: "f", ctrlKey: true }, true],
      [{ key: "R", ctrlKey: true, shiftKey: true }, false],
      [{ key: "P", ctrlKey: true }, false],
      [{ key: "r" }, false],
      [{ key: "a", ctrlKey: true }, false],
      [{ key: "F12" }, false],
    ];
    for (const [init, suppressed] of cases) {
      const prevented = await page.evaluate((init) => {
        const e = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
        document.getElementById("notes").dispatchEvent(e);
        return e.defaultPrevented;
      }, init);
      assert.equal(prevented, suppressed, JSON.stringify(init));
    }
    const menu = await page.evaluate(() => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.getElementById("play").dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(menu, true);
    await page.close();
  });
});

describe("layout", () => {
  const long = {
    phase: "updating", status: "Downloading version 0.2.3 with a longer headline",
    detail: "Data/" + "very-long-folder-name/".repeat(20) + "file.pak",
    got: 1, total: 2, speed: 3, installed: "0.2.2-preview-build-with-a-long-name", latest: "0.2.3",
    notes: Array.from({ length: 30 }, (_, i) => release(`0.${i}`, true, ["A note that is long enough to wrap ".repeat(4)])),
  };
  for (const viewport of [{ width: 1100, height: 660 }, { width: 1650, height: 990 }]) {
    it(`never scrolls as a whole at ${viewport.width} x ${viewport.height}`, async () => {
      for (const fragment of ["ready", "updating", "offline", "paused", "password"]) {
        const { page } = await openPage(browser, { fragment, viewport });
        const fits = await page.evaluate(() => {
          const doc = document.scrollingElement;
          window.scrollTo(500, 500);
          return { h: doc.scrollHeight <= innerHeight, w: doc.scrollWidth <= innerWidth, x: scrollX, y: scrollY };
        });
        assert.deepEqual(fits, { h: true, w: true, x: 0, y: 0 }, fragment);
        await page.close();
      }
      const { page } = await hosted({ viewport });
      await set(page, long);
      const box = await page.evaluate(() => {
        const doc = document.scrollingElement;
        const list = document.getElementById("notes");
        const detail = document.getElementById("detail");
        const panel = document.querySelector(".statePanel").getBoundingClientRect();
        return {
          fits: doc.scrollHeight <= innerHeight && doc.scrollWidth <= innerWidth,
          listScrolls: list.scrollHeight > list.clientHeight,
          detailCut: detail.scrollWidth > detail.clientWidth,
          bottomInside: panel.bottom <= innerHeight,
        };
      });
      assert.deepEqual(box, { fits: true, listScrolls: true, detailCut: true, bottomInside: true });
      await page.close();
    });
  }
});

describe("accessibility", () => {
  for (const fragment of ["ready", "updating", "offline", "paused", "password"]) {
    it(`axe finds no serious or critical problem in "${fragment}"`, async () => {
      const { page } = await openPage(browser, { fragment });
      await page.addScriptTag({ content: axeSource });
      const violations = await page.evaluate(async () => {
        const result = await window.axe.run(document, { resultTypes: ["violations"] });
        return result.violations
          .filter((v) => v.impact === "serious" || v.impact === "critical")
          .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
      });
      assert.deepEqual(violations, []);
      await page.close();
    });
  }
});
