// A static export in the layout the server embeds: every page as
// <path>/index.html, hashed assets under _next/static/, and a page of a
// dynamic segment as a bracketed directory that the server answers for any
// value of that segment.
/** @type {import('next').NextConfig} */
const config = {
  output: 'export',
  trailingSlash: true,
  reactStrictMode: true,
  poweredByHeader: false,
  images: { unoptimized: true },
  eslint: { ignoreDuringBuilds: true },
  experimental: { optimizePackageImports: ['@mantine/core', '@mantine/hooks'] },
};
export default config;
