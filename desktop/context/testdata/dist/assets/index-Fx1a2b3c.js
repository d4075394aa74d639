// Stand-in page used while the web UI is not in the tree.
const root = document.getElementById("root");
root.textContent = "Halvane";
import("./core-Co7g8h9i.js").then((core) => core.ready(root));
