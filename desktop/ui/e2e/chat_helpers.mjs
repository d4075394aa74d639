// What the chat-screen end-to-end files share: a page on a new conversation
// with helpers that send and wait, and the texts that make the fake model
// call a tool.
import { newPage } from "./harness.mjs";

// A page on a new conversation (the page opens the newest chat first).
export async function openChat(h, options) {
  const page = await newPage(h.browser, options);
  const earlier = (await h.backend.call("GET", "/api/chats")).length > 0;
  await page.goto(h.backend.url());
  const screen = page.getByTestId("chat-screen");
  const box = screen.getByPlaceholder("Message Assistant");
  const messages = screen.getByTestId("messages");
  if (earlier) {
    await messages.waitFor();
    await screen.locator("header").getByRole("button", { name: "New conversation", exact: true }).click();
  }
  await screen.getByRole("heading", { name: "Assistant" }).waitFor();
  const replies = messages.locator('[data-role="assistant"]');
  // Sends `text` and waits until its reply has ended.
  const send = async (text) => {
    const before = await replies.count();
    await box.fill(text);
    await box.press("Enter");
    await replies.nth(before).waitFor();
    await messages.locator('[data-role="assistant"][data-streaming="true"]').waitFor({ state: "detached" });
    return replies.nth(before);
  };
  // Sends `text` and waits until its reply asks for an approval.
  const ask = async (text) => {
    const before = await replies.count();
    await box.fill(text);
    await box.press("Enter");
    const reply = replies.nth(before);
    await reply.locator('[data-status="approval"]').waitFor();
    return reply;
  };
  return { page, screen, box, messages, replies, send, ask };
}

export const call = (tool, input, id) => `tool ${tool} ${JSON.stringify(input)}${id ? ` id=${id}` : ""}`;
export const write = (path) => call("write_file", { path, content: `text of ${path}` });
