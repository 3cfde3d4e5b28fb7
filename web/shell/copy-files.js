// Copies files and folders into the output folder after a build: { source: name in the output }.
const fs = require('fs');
const path = require('path');

module.exports = class CopyFiles {
  constructor(files) {
    this.files = files;
  }
  apply(compiler) {
    compiler.hooks.afterEmit.tap('CopyFiles', (compilation) => {
      const out = compilation.outputOptions.path;
      for (const [from, to] of Object.entries(this.files)) {
        fs.cpSync(from, path.join(out, to), { recursive: true });
      }
    });
  }
};
