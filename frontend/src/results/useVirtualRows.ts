// Draws only the rows of a long table that lie in (or near) the visible part of its scrolling
// container, so that ten thousand photos cost no more to show or re-sort than a screenful.
import { useLayoutEffect, useState, type RefObject } from "react";

/** Rows drawn beyond the visible ones on either side, so that fast scrolling shows no gaps. */
const OVERSCAN = 10;
/** Rows drawn when the container's size is not known (before layout). */
const MIN_WINDOW = 30;

function scrollContainer(element: HTMLElement): HTMLElement | null {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll") return node;
  }
  return null;
}

export interface RowWindow {
  first: number;
  end: number;
}

/**
 * The rows to draw of `count` rows of fixed `rowHeight` pixels whose first row starts at the top of
 * the element in `anchor`.
 */
export function useVirtualRows(count: number, rowHeight: number, anchor: RefObject<HTMLElement | null>): RowWindow {
  const [rows, setWindow] = useState<RowWindow>({ first: 0, end: Math.min(count, MIN_WINDOW + OVERSCAN) });
  useLayoutEffect(() => {
    const element = anchor.current;
    if (!element) return;
    const container = scrollContainer(element);
    // Scroll events come at most once a frame; the new rows are drawn in the same frame.
    const update = () => {
      const viewTop = container ? container.getBoundingClientRect().top : 0;
      const viewHeight = container ? container.clientHeight : window.innerHeight;
      const above = viewTop - element.getBoundingClientRect().top;
      const visible = Math.max(Math.ceil(viewHeight / rowHeight), MIN_WINDOW);
      const first = Math.min(Math.max(Math.floor(above / rowHeight) - OVERSCAN, 0), Math.max(count - 1, 0));
      const end = Math.min(count, first + visible + 2 * OVERSCAN);
      setWindow((current) => (current.first === first && current.end === end ? current : { first, end }));
    };
    update();
    const target: HTMLElement | Window = container ?? window;
    target.addEventListener("scroll", update, { passive: true });
    window.addEventListener("resize", update);
    // Content above the table that opens or closes moves the table without a scroll.
    const content = container?.firstElementChild;
    const resizes = content && typeof ResizeObserver !== "undefined" ? new ResizeObserver(update) : null;
    if (content) resizes?.observe(content);
    return () => {
      target.removeEventListener("scroll", update);
      window.removeEventListener("resize", update);
      resizes?.disconnect();
    };
  }, [count, rowHeight, anchor]);

  return { first: Math.min(rows.first, count), end: Math.min(rows.end, count) };
}
