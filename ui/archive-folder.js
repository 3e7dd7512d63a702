'use strict';
// The folder buttons of the Encoder view's "Stream archives" card: pick the
// archive folder, open it. The rest of the card is the main script's, whose
// `settings`, `scheduleSave`, `refreshArchives` and `paintArcFolder` this
// uses.

// The folder field is painted once the settings are in, with the station
// card's first paint.
const ARC_FIRST_PAINT_MS = 600;

// ---------------------------------------------------------------- archive folder

async function browseArchiveFolder() {
  let folder;
  try {
    folder = await invoke('pick_archive_folder');
  } catch (e) {
    showAlert(failureText(e), true);
    return;
  }
  if (folder == null) return;
  settings.archive.folder = folder;
  const field = $('arcFolder');
  if (field) field.value = folder;
  scheduleSave();
  refreshArchives();
  showAlert('');
}

function openArchiveFolder() {
  const folder = settings ? settings.archive.folder : '';
  invoke('open_archive_folder', { folder }).catch((e) => showAlert(failureText(e), true));
}

function bindArchiveButtons() {
  onEl('arcBrowse', 'click', browseArchiveFolder);
  onEl('arcOpen', 'click', openArchiveFolder);
  onEl('arcOpen2', 'click', openArchiveFolder);
}

// ---------------------------------------------------------------- start

function startArchiveFolder() {
  bindArchiveButtons();
  setTimeout(() => {
    try {
      paintArcFolder();
    } catch (e) {
      // Painted again with the archive list.
    }
  }, ARC_FIRST_PAINT_MS);
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startArchiveFolder);
  else startArchiveFolder();
}
