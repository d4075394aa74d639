import { memo } from "react";
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { markdownPieces } from "../blocks";

const Block = memo(function Block({ text }: { text: string }) {
  return <ReactMarkdown remarkPlugins={[remarkGfm]}>{text}</ReactMarkdown>;
});

// A reply's text as Markdown. Raw HTML stays text and link targets keep the
// library's safe filter: replies carry whatever a model or a web page said.
// The text is parsed in pieces of whole blocks, so a streaming reply
// re-parses only its last piece when it grows.
export const Markdown = memo(function Markdown({ text, caret }: { text: string; caret?: boolean }) {
  return (
    <div className={caret ? "prose-chat caret" : "prose-chat"}>
      {markdownPieces(text).map((b, i) => (
        <Block key={i} text={b} />
      ))}
    </div>
  );
});
