// Where the item menu goes in the window. Pure geometry.

/** Smallest distance, in pixels, that the item menu keeps from each window edge. */
export const MENU_MARGIN = 4;

function placeOnAxis(p, size, limit) {
  const candidate = p + size > limit - MENU_MARGIN ? p - size : p;
  return Math.max(MENU_MARGIN, Math.min(candidate, limit - size - MENU_MARGIN));
}

/** Where the item menu goes: beside the point, flipped where it would not fit, kept inside. */
export function placeMenu(x, y, width, height, windowWidth, windowHeight) {
  return {
    left: placeOnAxis(x, width, windowWidth),
    top: placeOnAxis(y, height, windowHeight),
  };
}
