// The text of a failed operation, where a view shows one.
export function ErrorLine({ text, className = "" }: { text: string | null; className?: string }) {
  if (!text) return null;
  return (
    <p className={`text-[12px] text-bad ${className}`} role="alert">
      {text}
    </p>
  );
}
