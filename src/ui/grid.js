// The photo grid: every card has its place in the full scroll height, but only
// the rows in view and a few screens around it exist as elements.
//
//   const grid = makeGrid(container, { items, key, card, minWidth, gap, overscan, scroller });
//     items      the list to show, in order
//     key        (item) => text: the item's identity (a photo id)
//     card       (item, index, list) => Element: builds one card; cards of one list
//                share one height (measured from a built card)
//     minWidth   least column width in px (default 13.5rem); columns fill the width
//     gap        px between cards, both ways (default 12)
//     overscan   screens of rows kept above and below the view (default 2)
//     scroller   the scrolling ancestor (default the nearest one that scrolls)
//     stamp      (item) => text: what else a card shows (a selection mark); a change
//                rebuilds the card on the next update
//   grid.update(items)    shows a new list; cards whose item or index changed are rebuilt
//   grid.refresh(key)     rebuilds one card from its current item, keeping the focus
//                         on the same control; without a key every built card (a
//                         held one once it is let go)
//   grid.cardOf(key)      the card element while it exists, else null
//   grid.reveal(key)      scrolls the card's row into view and builds it
//   grid.items            the list shown
//   grid.destroy()        removes the cards and the listeners
//
// A card stays built, out of view too, while it holds the focus or carries the
// attribute data-hold (an open form, a card being dragged); update() leaves such
// a card as it is unless its item is gone. Cards are absolutely placed inside the
// container, in list order in the document, so Tab follows the visual order; the
// card function makes its thumbnails lazy.
function makeGrid(container, options) {
  const opts = options || {};
  const keyFn = opts.key || ((item) => item.id);
  const key = (item) => String(keyFn(item));
  const gap = opts.gap === undefined ? 12 : opts.gap;
  const overscan = opts.overscan === undefined ? 2 : opts.overscan;
  let items = [];
  let positions = new Map(); // key -> index in items
  const built = new Map(); // key -> { el, sig, index }
  let cols = 1;
  let colWidth = 0;
  let rowHeight = 0; // card height + gap; 0 until measured
  let measuredWidth = -1;
  let frame = 0;
  let alive = true;

  const remPx = () => parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  const minWidth = () => (opts.minWidth === undefined ? 13.5 * remPx() : opts.minWidth);

  function findScroller() {
    if (opts.scroller) return opts.scroller;
    for (let el = container.parentElement; el; el = el.parentElement) {
      const y = getComputedStyle(el).overflowY;
      if (y === "auto" || y === "scroll") return el;
    }
    return document.scrollingElement || document.documentElement;
  }
  const scroller = findScroller();
  const scrollTarget = scroller === document.scrollingElement ? window : scroller;

  container.classList.add("grid");
  container.style.position = "relative";

  const stamp = opts.stamp || (() => "");
  const signature = (item, index) => index + "|" + stamp(item) + "|" + JSON.stringify(item);
  const focused = (el) => el.contains(document.activeElement);
  const held = (el) => el.hasAttribute("data-hold") ||
    (focused(el) && /^(INPUT|TEXTAREA|SELECT)$/.test(document.activeElement.tagName));
  const kept = (el) => held(el) || focused(el);
  const FOCUSABLE = "button, input, select, textarea, a[href], [tabindex]";

  function layout() {
    const width = container.clientWidth;
    cols = Math.max(1, Math.floor((width + gap) / (minWidth() + gap)));
    colWidth = Math.max(0, (width - gap * (cols - 1)) / cols);
    if (width !== measuredWidth) rowHeight = 0;
    measuredWidth = width;
  }

  function rows() {
    return Math.ceil(items.length / cols);
  }

  function place(entry) {
    const row = Math.floor(entry.index / cols);
    const col = entry.index % cols;
    const s = entry.el.style;
    s.position = "absolute";
    s.boxSizing = "border-box";
    s.width = colWidth + "px";
    s.left = col * (colWidth + gap) + "px";
    s.top = row * (rowHeight || 0) + "px";
  }

  function build(item, index) {
    const el = opts.card(item, index, items);
    el.classList.add("grid-cell");
    return el;
  }

  // Swaps a card for a fresh one, moving the focus to the same control in it.
  function rebuild(k, entry, item, index) {
    const hadFocus = focused(entry.el);
    const at = hadFocus ? Array.from(entry.el.querySelectorAll(FOCUSABLE)).indexOf(document.activeElement) : -1;
    const el = build(item, index);
    entry.el.replaceWith(el);
    entry.el = el;
    entry.sig = signature(item, index);
    entry.index = index;
    place(entry);
    if (hadFocus) {
      const target = at >= 0 ? el.querySelectorAll(FOCUSABLE)[at] : null;
      (target || el).focus({ preventScroll: true });
    }
  }

  // The range of indexes that should exist for the current scroll position.
  function wanted() {
    if (!items.length) return [0, 0];
    const view = scroller.clientHeight || window.innerHeight;
    const top = container.getBoundingClientRect().top -
      (scrollTarget === window ? 0 : scroller.getBoundingClientRect().top);
    const y0 = -top - overscan * view;
    const y1 = -top + view + overscan * view;
    const rh = rowHeight || colWidth * 2 / 3 + 80;
    const first = Math.max(0, Math.floor(y0 / rh));
    const last = Math.min(rows(), Math.max(0, Math.ceil(y1 / rh)));
    return [first * cols, Math.min(items.length, last * cols)];
  }

  function draw() {
    frame = 0;
    // A hidden grid waits: the resize observer draws it once it has a width.
    if (!alive || !container.clientWidth) return;
    layout();
    const [from, to] = wanted();
    // Cards out of range or of items no longer listed go, unless kept.
    for (const [k, entry] of built) {
      const index = positions.get(k);
      const inRange = index !== undefined && index >= from && index < to;
      if (index === undefined || (!inRange && !kept(entry.el))) {
        entry.el.remove();
        built.delete(k);
      }
    }
    for (let i = from; i < to; i++) {
      const k = key(items[i]);
      const entry = built.get(k);
      if (!entry) {
        built.set(k, { el: build(items[i], i), sig: signature(items[i], i), index: i });
      } else if (entry.sig !== signature(items[i], i) && !held(entry.el)) {
        rebuild(k, entry, items[i], i);
      } else {
        entry.index = i;
      }
    }
    for (const [k, entry] of built) entry.index = positions.get(k);
    // Document order follows list order; cards already in order are not moved.
    const order = Array.from(built.values()).sort((a, b) => a.index - b.index);
    let prev = null;
    for (const entry of order) {
      const next = prev ? prev.nextSibling : container.firstChild;
      if (entry.el !== next) container.insertBefore(entry.el, next);
      prev = entry.el;
    }
    for (const entry of order) place(entry);
    if (!rowHeight && order.length) {
      const probe = order.find((e) => !e.el.hasAttribute("data-hold")) || order[0];
      rowHeight = probe.el.getBoundingClientRect().height + gap;
      for (const entry of order) place(entry);
      setHeight();
      // The measured height may change which rows are wanted.
      const [f2, t2] = wanted();
      if (f2 !== from || t2 !== to) return draw();
    } else {
      setHeight();
    }
  }

  function setHeight() {
    const n = rows();
    container.style.height = (n ? n * (rowHeight || 0) - gap : 0) + "px";
  }

  function schedule() {
    if (!frame && alive) frame = requestAnimationFrame(draw);
  }

  const resize = typeof ResizeObserver === "function" ? new ResizeObserver(() => {
    if (container.clientWidth !== measuredWidth) schedule();
  }) : null;
  if (resize) resize.observe(container);
  scrollTarget.addEventListener("scroll", schedule, { passive: true });

  const grid = {
    get items() { return items; },
    update(list) {
      items = Array.isArray(list) ? list : [];
      positions = new Map();
      items.forEach((item, i) => positions.set(key(item), i));
      if (frame) cancelAnimationFrame(frame);
      draw();
    },
    refresh(k) {
      for (const [bk, entry] of built) {
        if (k !== undefined && bk !== String(k)) continue;
        const index = positions.get(bk);
        if (index === undefined) continue;
        // A held card is rebuilt by the first update after it is let go.
        if (k === undefined && held(entry.el)) entry.sig = "";
        else rebuild(bk, entry, items[index], index);
      }
    },
    cardOf(k) {
      const entry = built.get(String(k));
      return entry ? entry.el : null;
    },
    reveal(k) {
      const index = positions.get(String(k));
      if (index === undefined) return;
      layout();
      const rh = rowHeight || colWidth * 2 / 3 + 80;
      const top = container.getBoundingClientRect().top -
        (scrollTarget === window ? 0 : scroller.getBoundingClientRect().top);
      const y = Math.floor(index / cols) * rh + top;
      const view = scroller.clientHeight || window.innerHeight;
      if (y < 0 || y + rh > view) {
        const by = y < 0 ? y : y + rh - view;
        if (scrollTarget === window) window.scrollBy(0, by); else scroller.scrollTop += by;
      }
      draw();
    },
    destroy() {
      alive = false;
      if (frame) cancelAnimationFrame(frame);
      if (resize) resize.disconnect();
      scrollTarget.removeEventListener("scroll", schedule);
      for (const entry of built.values()) entry.el.remove();
      built.clear();
    },
  };
  grid.update(opts.items || []);
  return grid;
}
