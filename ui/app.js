'use strict';

// Shows the first status answer, or the command's own failure sentence.
invoke('get_status').then(
  (answer) => { document.getElementById('appStatus').textContent = JSON.stringify(answer); },
  (failure) => { document.getElementById('appStatus').textContent = String(failure); },
);
