// Writes the README's pictures of the page: node screenshots.mjs (after tests/web/run, which
// assembles the page into build/test-artifacts/web/launcher.html).
import { join } from "node:path";
import { startBrowser, openPage, root } from "./browser.mjs";

const browser = await startBrowser();
try {
  for (const name of ["ready", "updating"]) {
    const { page } = await openPage(browser, { fragment: name });
    await page.screenshot({ path: join(root, "docs", `launcher-${name}.png`), animations: "disabled" });
    await page.close();
  }
} finally {
  await browser.close();
}
