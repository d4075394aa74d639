export function ready(root) {
  root.dataset.ready = "yes";
}
