// The composer against the real back end: attachments by picker, paste and
// drop, an image sent with its own media type (never alone), and a send
// that fails keeping what was typed.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { newPage, withBackend } from "./harness.mjs";
import { openChat } from "./chat_helpers.mjs";

const h = withBackend();

const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);
const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0xff, 0xd9]);

// Puts files on a DataTransfer in the page, for a paste or a drop.
const transfer = (page, files) =>
  page.evaluateHandle((list) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([new Uint8Array(f.bytes)], f.name, { type: f.type }));
    return dt;
  }, files.map((f) => ({ ...f, bytes: [...f.bytes] })));

describe("composer", () => {
  it("attaches by picker, paste and drop, and sends images with their type but never alone", async () => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url());
    const screen = page.getByTestId("chat-screen");
    const composer = screen.getByTestId("composer");
    const box = composer.getByPlaceholder("Message Assistant");
    const send = composer.getByRole("button", { name: "Send", exact: true });
    const messages = screen.getByTestId("messages");
    const sent = async () => {
      const req = page.waitForRequest((r) => r.url().endsWith("/send"));
      await send.click();
      const body = JSON.parse((await req).postData());
      await messages.locator('[data-role="assistant"][data-streaming="true"]').waitFor({ state: "detached" });
      return body;
    };

    // A send that fails to create the chat leaves the text where it was.
    await page.route("**/api/chats", (r) =>
      r.request().method() === "POST" ? r.fulfill({ status: 500, body: JSON.stringify({ error: "disk full" }) }) : r.fallback(),
    );
    await box.fill("keep me");
    await box.press("Enter");
    await composer.getByRole("alert").filter({ hasText: "disk full" }).waitFor();
    assert.equal(await box.inputValue(), "keep me");
    await page.unroute("**/api/chats");

    // Picker: a text file and a picture.
    await composer.getByTestId("file-picker").setInputFiles([
      { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hello notes") },
      { name: "dot.png", mimeType: "image/png", buffer: png },
    ]);
    await composer.locator('[data-attached="notes.txt"]').waitFor();
    await composer.locator('[data-attached="image"]').waitFor();
    let body = await sent();
    assert.equal(body.content, "keep me");
    assert.equal(await composer.getByRole("alert").count(), 0);
    assert.deepEqual(body.files, [{ name: "notes.txt", data: Buffer.from("hello notes").toString("base64") }]);
    assert.deepEqual(body.images, [png.toString("base64")]);
    assert.equal(await box.inputValue(), "");
    const user = messages.locator('[data-role="user"]').last();
    await user.locator('[data-file-chip="uploads/notes.txt"]').waitFor();
    assert.match(await user.locator("img").getAttribute("src"), /^data:image\/png;base64,/);

    // Paste: a JPEG alone cannot be sent (Send stays off, Enter does
    // nothing); with a line of text it goes, and stays a JPEG.
    assert.equal(await send.isDisabled(), true);
    const clipboard = await transfer(page, [{ name: "shot.jpg", type: "image/jpeg", bytes: jpeg }]);
    await box.evaluate((el, dt) => el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true })), clipboard);
    await composer.locator('[data-attached="image"]').waitFor();
    assert.equal(await send.isDisabled(), true);
    await box.press("Enter");
    assert.equal(await composer.locator('[data-attached="image"]').count(), 1);
    await box.fill("a picture");
    assert.equal(await send.isDisabled(), false);
    body = await sent();
    assert.equal(body.content, "a picture");
    assert.deepEqual(body.images, [jpeg.toString("base64")]);
    assert.match(await messages.locator('[data-role="user"]').last().locator("img").getAttribute("src"), /^data:image\/jpeg;base64,/);

    // Drop: files land in the composer, can be removed one by one.
    const dropped = [
      { name: "drop.md", type: "text/markdown", bytes: Buffer.from("# dropped") },
      { name: "extra.csv", type: "text/csv", bytes: Buffer.from("a,b") },
    ];
    await composer.getByTestId("composer-box").dispatchEvent("drop", { dataTransfer: await transfer(page, dropped) });
    await composer.locator('[data-attached="extra.csv"]').waitFor();
    await composer.getByRole("button", { name: "Remove extra.csv", exact: true }).click();
    await composer.locator('[data-attached="extra.csv"]').waitFor({ state: "detached" });
    body = await sent();
    assert.equal(body.content, "See the attached file.");
    assert.deepEqual(body.files, [{ name: "drop.md", data: Buffer.from("# dropped").toString("base64") }]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
  it("points a re-attached file's chip at the copy the back end stored", async () => {
    const { page, screen, box, messages } = await openChat(h);
    const composer = screen.getByTestId("composer");
    for (const text of ["first copy", "second copy"]) {
      await composer.getByTestId("file-picker").setInputFiles([{ name: "same.txt", mimeType: "text/plain", buffer: Buffer.from(text) }]);
      await composer.locator('[data-attached="same.txt"]').waitFor();
      await box.fill(`here is the ${text}`);
      await box.press("Enter");
      await messages.locator('[data-role="user"]').getByText(`here is the ${text}`, { exact: true }).waitFor();
      await messages.locator('[data-role="assistant"][data-streaming="true"]').waitFor({ state: "detached" });
    }
    const users = messages.locator('[data-role="user"]');
    await users.last().locator('[data-file-chip="uploads/same (1).txt"]').waitFor();
    assert.equal(await users.nth(0).locator("[data-file-chip]").getAttribute("data-file-chip"), "uploads/same.txt");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
