// The records the native side sends, described once. Every number arrives as a JSON number
// (sizes and counts are unsigned 64-bit values on the native side; a saturated total reads as
// 2^64). Other modules name these types with `import('./records.js').Name`; this module holds no
// code.

/**
 * One item of the stored tree.
 * @typedef {object} NodeRecord
 * @property {number} id
 * @property {number|null} [parentId] absent or null for the scanned folder
 * @property {string} name the scanned folder's full path for the root, else the item's name
 * @property {boolean} isDir
 * @property {number} size logical length in bytes (a folder: of everything below it)
 * @property {number} files
 * @property {number} dirs
 * @property {number|null} [modified] milliseconds since 1970-01-01 UTC
 * @property {boolean} error the folder could not be read (wholly or in part)
 * @property {boolean} hasChildren
 * @property {number} [allocated] space on the drive in bytes
 * @property {boolean} [countedElsewhere] a file whose blocks another name in the tree counts
 * @property {number} [systemBytes] a root read from a volume's file table: the space of the
 *   volume's own files, which the tree leaves out
 */

/**
 * A page of a folder's children in the tree's order, the rest folded into totals.
 * @typedef {object} ChildPage
 * @property {NodeRecord[]} items
 * @property {number} moreCount children after the page
 * @property {number} moreSize their total length
 * @property {number} [moreAllocated] their total space on the drive
 */

/**
 * The answer of start_scan.
 * @typedef {object} ScanResult
 * @property {number} generation names the stored tree in every later item command
 * @property {NodeRecord} root
 * @property {boolean} [fastScanNeedsAdmin] the folder was walked where an administrator's copy
 *   would have read the drive's file table
 */

/**
 * A folder whose children changed order or membership.
 * @typedef {object} ReorderedFolder
 * @property {number} id
 * @property {number} childCount its children after the change
 */

/**
 * The first page of a folder with more changed children than one page holds: it stands in for
 * those children, which `changed` leaves out.
 * @typedef {ChildPage & {id: number}} DeltaPage
 */

/**
 * What one change of the stored tree (a delete, a rename, a rescan) did, trailing the answer of
 * the command that made it. Ids freed by `removed` may name new items in a later delta, never
 * in the same one.
 * @typedef {object} TreeDelta
 * @property {number} generation
 * @property {NodeRecord[]} changed live items whose record changed (ancestors' totals
 *   included), and new items whose parent is not new
 * @property {number[]} removed tops of subtrees that left the tree, descendants with them
 * @property {ReorderedFolder[]} reordered
 * @property {DeltaPage[]} pages
 */

/**
 * The answer of delete_node.
 * @typedef {object} DeleteResult
 * @property {boolean} deleted
 * @property {NodeRecord|null} [root] the root's record after the change
 * @property {TreeDelta|null} [delta] null when nothing in the tree changed
 */

/**
 * The answer of rescan: the root's record with the change trailing it.
 * @typedef {NodeRecord & {delta?: TreeDelta|null}} RescanResult
 */

/**
 * The answer of rename_node: the renamed item's record with the change trailing it.
 * @typedef {NodeRecord & {delta?: TreeDelta|null}} RenameResult
 */

/**
 * One drive of list_drives.
 * @typedef {object} DriveRecord
 * @property {string} root
 * @property {string} label
 * @property {string} kind "fixed", "removable", "network", "optical", "ram" or "other"
 * @property {number} [total]
 * @property {number} [free]
 * @property {boolean} [unmountedNtfs] an NTFS volume no one mounted (Linux), scanned from its
 *   file table by the device's path in `root`
 * @property {number} [volumeBytes] that volume's size
 */

/**
 * The payload of "scan-progress".
 * @typedef {object} ProgressPayload
 * @property {number} files
 * @property {number} dirs
 * @property {number} bytes
 * @property {string} [current] the folder the walk is in
 */

/**
 * The answer of app_info.
 * @typedef {object} AppInfo
 * @property {string} name
 * @property {string} version
 * @property {string} copyright
 */

/**
 * One found item of largest_files and search: a record with the path of its folder.
 * @typedef {NodeRecord & {folder: string}} FoundItem
 */

/**
 * The answer of largest_files and search.
 * @typedef {object} FoundList
 * @property {FoundItem[]} items
 * @property {number} moreCount matches not listed
 * @property {number} size the asked folder's length
 * @property {number} [allocated] the asked folder's space on the drive
 */

/**
 * One row of type_totals.
 * @typedef {object} TypeTotal
 * @property {string} ext lower-case extension without its dot; "" for none
 * @property {number} group the treemap's colour group
 * @property {number} size
 * @property {number} files
 */

/**
 * The answer of type_totals.
 * @typedef {object} TypeTotals
 * @property {TypeTotal[]} types
 * @property {number} size
 * @property {number} files
 */

export {};
