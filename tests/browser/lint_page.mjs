// Lints the panel page's inline script with ESLint's recommended rules, as a classic browser
// script. Reports page.html's own line numbers. Usage: node lint_page.mjs [path/to/page.html]
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import js from '@eslint/js';
import { ESLint } from 'eslint';
import globals from 'globals';

const page = process.argv[2] ?? fileURLToPath(new URL('../../panel/page.html', import.meta.url));
const html = readFileSync(page, 'utf8');
const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)];
if (scripts.length === 0) {
  console.error(`${page}: no hay ningún <script> que revisar`);
  process.exit(1);
}

const eslint = new ESLint({
  overrideConfigFile: true,
  overrideConfig: [
    js.configs.recommended,
    {
      languageOptions: {
        ecmaVersion: 2022,
        sourceType: 'script',
        // __STATE__ is a placeholder the agent replaces with the state's JSON as it serves the
        // page; to the script it is a value like any other.
        globals: { ...globals.browser, __STATE__: 'readonly' },
      },
      linterOptions: { reportUnusedDisableDirectives: 'error' },
      // A catch that ignores its error says so by not using it.
      rules: { 'no-unused-vars': ['error', { caughtErrors: 'none' }] },
    },
  ],
});

let problems = 0;
for (const m of scripts) {
  // Blank lines in front keep the page's line numbers in the report.
  const linesBefore = html.slice(0, m.index + '<script>'.length).split('\n').length - 1;
  const text = '\n'.repeat(linesBefore) + m[1];
  const [result] = await eslint.lintText(text, { filePath: 'page-script.js' });
  for (const msg of result.messages) {
    problems++;
    console.error(`${page}:${msg.line}:${msg.column}: ${msg.message} (${msg.ruleId ?? 'eslint'})`);
  }
}
if (problems > 0) process.exit(1);
console.log(`${page}: el script de la página pasa ESLint`);
