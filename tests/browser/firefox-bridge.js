// Drives Firefox through WebDriver BiDi (puppeteer-core) for browser_test.py,
// which has no BiDi client of its own: one JSON request a line on stdin, one
// JSON answer a line on stdout, in order.
//   node firefox-bridge.js NODE_MODULES_PARENT FIREFOX PROFILE PREFS_JSON
// Requests: {"op": "get", "url"}, {"op": "script", "script", "args"} (a
// function body run with `arguments`, its value returned), {"op": "async",
// "script", "args"} (the last argument is a callback the body calls with the
// value), {"op": "grant", "origin", "name", "state"} (a permission, granted
// unless state says otherwise), {"op": "tab"} (a new tab, made current; its
// index returned), {"op": "switch", "index"}, {"op": "quit"}. Answers: {"value"} or {"error"}. The first line out
// is {"pid"}, the browser's process. A closed stdin quits too.
"use strict";
const readline = require("node:readline");

const [modules, executablePath, profile, prefs] = process.argv.slice(2);
const puppeteer = require(require.resolve("puppeteer-core", { paths: [modules] }));

function answer(message) {
    process.stdout.write(JSON.stringify(message) + "\n");
}

async function main() {
    const browser = await puppeteer.launch({
        browser: "firefox",
        executablePath,
        headless: true,
        userDataDir: profile,
        extraPrefsFirefox: JSON.parse(prefs),
        // The test's own deadlines bound every wait.
        protocolTimeout: 0,
        timeout: 0,
    });
    const pages = [(await browser.pages())[0] ?? (await browser.newPage())];
    let page = pages[0];
    answer({ pid: browser.process().pid });

    let closed = false;
    const quit = async () => {
        if (closed) return;
        closed = true;
        await browser.close().catch(() => {});
    };
    const lines = readline.createInterface({ input: process.stdin });
    for await (const line of lines) {
        const request = JSON.parse(line);
        try {
            if (request.op === "get") {
                await page.goto(request.url, { waitUntil: "load", timeout: 0 });
                answer({ value: null });
            } else if (request.op === "script") {
                answer({ value: await page.evaluate((body, args) => new Function(body).apply(window, args),
                                                    request.script, request.args) });
            } else if (request.op === "async") {
                answer({ value: await page.evaluate((body, args) => new Promise((resolve) =>
                    new Function(body).apply(window, [...args, resolve])), request.script, request.args) });
            } else if (request.op === "grant") {
                await browser.defaultBrowserContext().setPermission(request.origin,
                    { permission: { name: request.name }, state: request.state ?? "granted" });
                answer({ value: null });
            } else if (request.op === "tab") {
                page = await browser.newPage();
                pages.push(page);
                answer({ value: pages.length - 1 });
            } else if (request.op === "switch") {
                page = pages[request.index];
                await page.bringToFront();
                answer({ value: null });
            } else if (request.op === "quit") {
                await quit();
                answer({ value: null });
                break;
            } else {
                answer({ error: `unknown op ${request.op}` });
            }
        } catch (error) {
            answer({ error: String(error && error.stack || error) });
        }
    }
    await quit();
}

main().then(() => process.exit(0), (error) => {
    process.stderr.write(`firefox-bridge: ${error && error.stack || error}\n`);
    process.exit(1);
});
