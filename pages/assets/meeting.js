// Meeting window: counts the meeting events and logs them.
(function () {
  'use strict';
  const q = window.quillmorne;
  const status = document.getElementById('meeting-status');
  const body = document.getElementById('meeting-events');

  const topics = ['detected', 'hotkey', 'segment', 'device', 'levels', 'speakers',
    'screen', 'frame', 'saved', 'open'];
  // Streams arrive many times a second: only their first event goes to the log.
  const streams = new Set(['segment', 'levels', 'screen', 'frame']);
  const counts = new Map();
  const cells = new Map();

  function row(topic) {
    let cell = cells.get(topic);
    if (!cell) {
      const tr = document.createElement('tr');
      const name = document.createElement('td');
      name.textContent = 'meeting://' + topic;
      cell = document.createElement('td');
      tr.append(name, cell);
      body.append(tr);
      cells.set(topic, cell);
    }
    return cell;
  }

  topics.forEach(function (topic) {
    q.listen('meeting://' + topic, function (payload) {
      const count = (counts.get(topic) || 0) + 1;
      counts.set(topic, count);
      row(topic).textContent = String(count);
      if (topic === 'detected' || topic === 'hotkey') status.textContent = 'Meeting offered';
      if (topic === 'saved') status.textContent = 'Meeting saved';
      if (!streams.has(topic) || count === 1) {
        const fields = { reason: topic, sequence: count };
        if (payload && typeof payload === 'object' && typeof payload.track === 'number') {
          fields.code = payload.track;
        }
        q.runtimeEvent('meeting', 'meeting_event', fields);
      }
    });
  });

  q.showIdentity();
  q.runtimeEvent('meeting', 'page_ready', { state: 'loaded', mode: q.environmentName() });
})();
