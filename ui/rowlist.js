'use strict';
// A list that keeps only the rows in view, and a few beyond, in the page.
// Rows are boxes of one height placed by their index; the caller writes
// row i into a box, and boxes that scroll out of view are reused for the
// rows that scroll in. A list of thousands of rows costs a screenful.

// Rows written beyond each edge of the view, so that a quick scroll does
// not show empty space before the next frame.
const EXTRA_ROWS = 8;

class RowList {
  // `scroller` scrolls; `box` holds the rows and is as tall as all of them
  // (its style gives the row height as --row-h); `fill(el, i)` writes row i.
  constructor(scroller, box, fill) {
    this.scroller = scroller;
    this.box = box;
    this.fill = fill;
    this.count = 0;
    this.height = 0;
    this.shown = new Map(); // row index -> box in use
    this.spare = [];
    // The mouse pointer over the scroller, and the box drawn under it.
    this.pointer = null;
    this.pointed = null;
    scroller.addEventListener('scroll', () => this.update(), { passive: true });
    scroller.addEventListener('pointermove', (ev) => this.onPointer(ev), { passive: true });
    scroller.addEventListener('pointerleave', () => {
      this.pointer = null;
      this.markPointed(null);
    });
    // The view grows when the window does, and when a bar below it goes away.
    new ResizeObserver(() => this.update()).observe(scroller);
  }

  rowHeight() {
    if (!this.height) this.height = parseFloat(getComputedStyle(this.box).getPropertyValue('--row-h')) || 33;
    return this.height;
  }

  // A new list of `count` rows: every row in view is written again.
  reset(count) {
    this.count = count;
    this.box.style.height = `${count * this.rowHeight()}px`;
    for (const el of this.shown.values()) this.release(el);
    this.shown.clear();
    this.update();
  }

  release(el) {
    el.classList.add('hidden');
    this.spare.push(el);
  }

  // The rows from `from` up to (not including) `to` that are in view or near it.
  range() {
    const h = this.rowHeight();
    const top = this.scroller.scrollTop - this.box.offsetTop;
    const from = Math.max(0, Math.floor(top / h) - EXTRA_ROWS);
    const to = Math.min(this.count, Math.ceil((top + this.scroller.clientHeight) / h) + EXTRA_ROWS);
    return [from, Math.max(from, to)];
  }

  // Writes the rows that came into view into the boxes of those that left it.
  update() {
    const [from, to] = this.range();
    for (const [i, el] of this.shown) {
      if (i < from || i >= to) {
        this.shown.delete(i);
        this.release(el);
      }
    }
    const h = this.rowHeight();
    for (let i = from; i < to; i++) {
      if (this.shown.has(i)) continue;
      let el = this.spare.pop();
      if (el) el.classList.remove('hidden');
      else {
        el = document.createElement('div');
        this.box.appendChild(el);
      }
      el.style.top = `${i * h}px`;
      this.fill(el, i);
      this.shown.set(i, el);
    }
    if (this.pointer) this.markPointed(document.elementFromPoint(this.pointer.x, this.pointer.y));
  }

  // The row under the mouse pointer carries the class `pointed`. The
  // engine's own :hover stays on a box that moves away from a pointer at
  // rest, and boxes move as the list scrolls, so the list finds the row
  // under the pointer itself, after each move of the pointer and of the rows.
  onPointer(ev) {
    if (ev.pointerType !== 'mouse') return;
    this.pointer = { x: ev.clientX, y: ev.clientY };
    this.markPointed(ev.target);
  }

  // Marks the box holding `target` (an element under the pointer), or none.
  markPointed(target) {
    let el = target;
    while (el && el.parentNode !== this.box) el = el.parentNode;
    if (this.pointed && this.pointed !== el) this.pointed.classList.remove('pointed');
    // Writing a row sets its classes afresh: the mark is put back each time.
    if (el) el.classList.add('pointed');
    this.pointed = el || null;
  }

  // Calls fn(el, i) for every row written.
  forEachShown(fn) {
    for (const [i, el] of this.shown) fn(el, i);
  }

  // The space between the top of the scrolled area and the first row (a
  // header that stays on top covers it).
  headerHeight() {
    return this.box.offsetTop;
  }

  // Whole rows that fit in the view.
  rowsPerPage() {
    return Math.max(1, Math.floor((this.scroller.clientHeight - this.headerHeight()) / this.rowHeight()));
  }

  // Scrolls as little as needed to show row i whole, below the header.
  reveal(i) {
    const h = this.rowHeight();
    const s = this.scroller;
    const rowTop = i * h;
    const rowBottom = this.headerHeight() + (i + 1) * h;
    if (rowTop < s.scrollTop) s.scrollTop = rowTop;
    else if (rowBottom > s.scrollTop + s.clientHeight) s.scrollTop = rowBottom - s.clientHeight;
    this.update();
  }
}
