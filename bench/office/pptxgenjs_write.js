// Writes the benchmark deck with pptxgenjs, the same content our writer gets:
//   node pptxgenjs_write.js <install folder> <deck.json> <out.pptx> <min seconds>
// The deck is the create_presentation arguments. Prints one JSON line with
// the decks written per second, counted after start-up.
const path = require("path");
const fs = require("fs");
const [dir, deckFile, out, minSeconds] = process.argv.slice(2);
const PptxGenJS = require(path.join(dir, "node_modules", "pptxgenjs"));
const deck = JSON.parse(fs.readFileSync(deckFile, "utf8"));
const folder = path.dirname(deckFile);

function bulletRuns(items, size) {
  return items.map((item) => {
    const level = Math.min(4, Math.floor((item.length - item.trimStart().length) / 2));
    return { text: item.trim().replace(/^[-*•]+/, "").trim(), options: { bullet: true, indentLevel: level, fontSize: level ? size - 3 : size, breakLine: true } };
  });
}

async function once() {
  const pres = new PptxGenJS();
  pres.layout = "LAYOUT_WIDE";
  pres.theme = { headFontFace: "Calibri", bodyFontFace: "Calibri" };
  for (const s of deck.slides) {
    const slide = pres.addSlide();
    slide.background = { color: "FFFFFF" };
    slide.addText(s.title || "", { x: 0.7, y: 0.45, w: 11.93, h: 1.0, fontSize: 30, bold: true, color: "1C2230", valign: "bottom" });
    slide.addShape(pres.ShapeType.rect, { x: 0.7, y: 1.55, w: 0.8, h: 0.06, fill: { color: "305AFF" }, line: { type: "none" } });
    if (s.rows && s.rows.length) {
      const rows = s.rows.map((r, i) => r.map((c) => ({ text: c === null ? "" : typeof c === "string" ? c : JSON.stringify(c),
        options: i === 0 ? { bold: true, color: "FFFFFF", fill: { color: "305AFF" } } : { color: "1C2230", fill: { color: i % 2 ? "FFFFFF" : "F4F6FA" } } })));
      slide.addTable(rows, { x: 0.7, y: 1.85, w: 11.93, fontSize: 15, border: { type: "solid", pt: 0.75, color: "D5DAE3" } });
    } else if (s.image) {
      slide.addText(bulletRuns(s.bullets || [], 20), { x: 0.7, y: 1.85, w: 5.67, h: 5.05, valign: "top" });
      slide.addImage({ path: path.join(folder, s.image), x: 6.67, y: 1.85, w: 5.97, h: 3.36 });
    } else {
      slide.addText(bulletRuns(s.bullets || [], 22), { x: 0.7, y: 1.85, w: 11.93, h: 5.05, valign: "top" });
    }
    slide.addText(String(pres.slides.length), { x: 11.63, y: 7.0, w: 1.0, h: 0.3, fontSize: 10, align: "right", color: "5B6472" });
    if (s.notes) slide.addNotes(s.notes);
  }
  const buf = await pres.write({ outputType: "nodebuffer", compression: true });
  fs.writeFileSync(out, buf);
}

(async () => {
  await once();  // warm-up
  const start = process.hrtime.bigint();
  let decks = 0;
  const elapsed = () => Number(process.hrtime.bigint() - start) / 1e9;
  while (decks < 3 || elapsed() < Number(minSeconds)) {
    await once();
    ++decks;
  }
  console.log(JSON.stringify({ decks_per_second: decks / elapsed() }));
})();
