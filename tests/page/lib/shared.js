// What every test file of one run shares: the browser and the run's settings.
'use strict';

module.exports = {
  browser: null,
  get settings() {
    return require('../run');
  },
};
