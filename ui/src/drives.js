// The drive grid and the drive selector.
import { el } from './dom.js';
import { driveName, driveOfPath, escapeHtml, formatBytes, onDiskText, unmountedText, usedPercent } from './format.js';
import { state } from './store.js';

function driveCard(drive) {
  const percent = usedPercent(drive);
  let space;
  if (drive.unmountedNtfs) {
    space = `<span class="drive-space muted">${escapeHtml(unmountedText(drive))}</span>`;
  } else if (percent === undefined) {
    space = '<span class="drive-space muted">No space information</span>';
  } else {
    space =
      `<div class="meter" role="meter" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${percent}" aria-label="Used space">` +
      `<div class="meter-fill${percent >= 90 ? ' full' : ''}" style="width:${percent}%"></div></div>` +
      `<span class="drive-space">${escapeHtml(`${formatBytes(drive.free)} free of ${formatBytes(drive.total)}`)}</span>`;
  }
  // The last scan on this drive: how much of what the drive holds it accounts for.
  const last = state.lastScan;
  const scanned =
    last && driveOfPath(last.path, state.drives) === drive
      ? `<span class="drive-scan" title="${escapeHtml(`Last scan: ${last.path}`)}">${escapeHtml(`Last scan: ${onDiskText(last.allocated, drive)}`)}</span>`
      : '';
  return (
    `<li><button type="button" class="drive-card" data-root="${escapeHtml(drive.root)}">` +
    `<span class="drive-name" title="${escapeHtml(driveName(drive))}">${escapeHtml(driveName(drive))}</span>${space}${scanned}</button></li>`
  );
}

/** The way back to the tree just left, while the grid shows instead of it. */
function backButton() {
  const last = state.lastScan;
  if (!last || state.root) return '';
  return (
    `<button type="button" class="btn back-btn" title="${escapeHtml(last.path)}">` +
    `<span class="back-arrow" aria-hidden="true">←</span><span class="back-label">Back to <bdi>${escapeHtml(last.path)}</bdi></span></button>`
  );
}

export function renderDrives() {
  el.main.innerHTML =
    '<section class="drives">' +
    backButton() +
    '<h2 class="section-title">Choose a drive to analyze</h2>' +
    `<ul class="drive-grid">${state.drives.map(driveCard).join('')}</ul>` +
    '<p class="hint">Or type any folder path above and press Scan.</p>' +
    '</section>';
}

/** The selector's options: "Drive…" first, then the drives in list order; nothing chosen. */
export function fillDriveSelect() {
  const options = [new Option('Drive…', '')];
  for (const drive of state.drives) options.push(new Option(driveName(drive), String(drive.root ?? '')));
  el.driveSelect.replaceChildren(...options);
  el.driveSelect.value = '';
}
