// Page script. For now it only switches the tabs; the Discover tab's search and fetch jobs come
// with the Discover endpoints.
"use strict";

document.querySelectorAll(".tab-btn").forEach((btn) => {
  btn.addEventListener("click", () => {
    document.querySelectorAll(".tab-btn").forEach((b) => b.classList.toggle("active", b === btn));
    document.querySelectorAll(".tab-pane").forEach((pane) => {
      pane.classList.toggle("active", pane.id === "tab-" + btn.dataset.tab);
    });
  });
});
