import { memo } from "react";
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";

// A reply's text as Markdown. Raw HTML stays text and link targets keep the
// library's safe filter: replies carry whatever a model or a web page said.
export const Markdown = memo(function Markdown({ text, caret }: { text: string; caret?: boolean }) {
  return (
    <div className={caret ? "prose-chat caret" : "prose-chat"}>
      <ReactMarkdown remarkPlugins={[remarkGfm]}>{text}</ReactMarkdown>
    </div>
  );
});
