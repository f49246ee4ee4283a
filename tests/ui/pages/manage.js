window.calls = 0;
function loadDeviceData(data) {
  window.calls += 1;
  document.body.dataset.record = JSON.stringify(data);
  document.getElementById('page').textContent = 'Device ' + data.id;
  document.getElementById('record').textContent = JSON.stringify(data, null, 2);
}
document.getElementById('close').addEventListener('click', function () {
  window.webkit.messageHandlers.closeManage.postMessage({ why: 'done' });
});
