// The front end's lint: ESLint's and typescript-eslint's recommended rules,
// TanStack Query's (query keys, query functions, stable clients) and the React
// hooks rules, over src/. The test command runs it; a warning fails it too.
import js from '@eslint/js';
import pluginQuery from '@tanstack/eslint-plugin-query';
import reactHooks from 'eslint-plugin-react-hooks';
import { defineConfig } from 'eslint/config';
import tseslint from 'typescript-eslint';

export default defineConfig(
  { ignores: ['node_modules/', '.next/', 'out/', 'next-env.d.ts'] },
  {
    files: ['src/**/*.{ts,tsx}'],
    extends: [js.configs.recommended, tseslint.configs.recommended, pluginQuery.configs['flat/recommended']],
    plugins: { 'react-hooks': reactHooks },
    rules: reactHooks.configs.recommended.rules,
  },
);
