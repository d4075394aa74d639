import { memo, type MouseEvent } from "react";
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { markdownPieces } from "./blocks";

const Block = memo(function Block({ text }: { text: string }) {
  return <ReactMarkdown remarkPlugins={[remarkGfm]}>{text}</ReactMarkdown>;
});

// A click on a link of a reply never moves the window off the application:
// web and mail links go to a new browsing context, which the desktop window
// hands to the system browser; a link within the text scrolls to its target.
export function openLinkOutside(e: MouseEvent<HTMLElement>) {
  const a = (e.target as HTMLElement).closest("a");
  if (!a || !e.currentTarget.contains(a)) return;
  e.preventDefault();
  const href = a.getAttribute("href") ?? "";
  if (href.startsWith("#")) {
    document.getElementById(decodeURIComponent(href.slice(1)))?.scrollIntoView({ block: "nearest" });
    return;
  }
  if (/^(https?|mailto):/i.test(href)) window.open(href, "_blank", "noopener,noreferrer");
}

// A reply's text as Markdown. Raw HTML stays text and link targets keep the
// library's safe filter: replies carry whatever a model or a web page said.
// The text is parsed in pieces of whole blocks, so a streaming reply
// re-parses only its last piece when it grows.
export const Markdown = memo(function Markdown({ text, caret }: { text: string; caret?: boolean }) {
  return (
    <div className={caret ? "prose-chat caret" : "prose-chat"} onClick={openLinkOutside}>
      {markdownPieces(text).map((b, i) => (
        <Block key={i} text={b} />
      ))}
    </div>
  );
});
