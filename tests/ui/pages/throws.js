function loadDeviceData(data) { throw new Error('page refused'); }
