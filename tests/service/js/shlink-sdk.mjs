// Shlink's own JavaScript client against snipwise-service: creates, lists,
// reads, edits, tags and deletes short URLs and reads their visits, checking
// each answer.
// Usage: node shlink-sdk.mjs BASE_URL API_KEY PUBLIC_HOST; exits 1 on a
// wrong answer.
import { ShlinkApiClient } from '@shlinkio/shlink-js-sdk';
import { NodeHttpClient } from '@shlinkio/shlink-js-sdk/node';
import assert from 'node:assert/strict';
import http from 'node:http';

const [baseUrl, apiKey, publicHost] = process.argv.slice(2);
const client = new ShlinkApiClient(new NodeHttpClient(), { baseUrl, apiKey });
const stamp = Date.now();

const follow = (path) =>
  new Promise((resolve, reject) => {
    http.get(`${baseUrl}/${path}`, (response) => {
      response.resume();
      resolve({ status: response.statusCode, location: response.headers.location });
    }).on('error', reject);
  });

try {
  const longUrl = `https://example.org/js-sdk/${stamp}`;
  const made = await client.createShortUrl({ longUrl });
  assert.equal(made.longUrl, longUrl);
  assert.match(made.shortCode, /^[0-9A-Za-z]{7}$/);
  assert.equal(made.shortUrl, `http://${publicHost}/${made.shortCode}`);
  assert.deepEqual(made.visitsSummary, { total: 0, nonBots: 0, bots: 0 });

  const slug = `sdk-${stamp}`;
  const custom = await client.createShortUrl({ longUrl: `${longUrl}/custom`, customSlug: slug });
  assert.equal(custom.shortCode, slug);

  const taken = await client
    .createShortUrl({ longUrl: `${longUrl}/again`, customSlug: slug })
    .then(() => null, (problem) => problem);
  assert.equal(taken?.type, 'https://shlink.io/api/error/non-unique-slug');
  assert.equal(taken?.status, 400);

  const found = await client.createShortUrl({ longUrl, findIfExists: true });
  assert.equal(found.shortCode, made.shortCode);

  const list = await client.listShortUrls({ itemsPerPage: 50 });
  const codes = list.data.map((url) => url.shortCode);
  assert.ok(codes.includes(made.shortCode) && codes.includes(slug), codes.join(' '));
  assert.equal(list.pagination.itemsPerPage, 50);

  const read = await client.getShortUrl({ shortCode: slug });
  assert.equal(read.longUrl, `${longUrl}/custom`);

  const followed = await follow(slug);
  assert.equal(followed.status, 301);
  assert.equal(followed.location, `${longUrl}/custom`);
  const visits = await client.getShortUrlVisits({ shortCode: slug });
  assert.ok(Array.isArray(visits.data));
  assert.equal(typeof visits.pagination.totalItems, 'number');
  const summary = (await client.getShortUrl({ shortCode: slug })).visitsSummary;
  assert.equal(summary.total, 1);

  const tag = `sdk-tag-${stamp}`;
  const edited = await client.updateShortUrl(
    { shortCode: slug },
    { title: 'SDK title', tags: [tag], maxVisits: 100, validUntil: '2099-01-01T00:00:00+00:00' },
  );
  assert.equal(edited.title, 'SDK title');
  assert.deepEqual(edited.tags, [tag]);
  assert.deepEqual(edited.meta, { validSince: null, validUntil: '2099-01-01T00:00:00+00:00', maxVisits: 100 });
  assert.equal(edited.visitsSummary.total, 1);
  const found2 = await client.listShortUrls({
    searchTerm: 'SDK TITLE', tags: [tag], tagsMode: 'all', orderBy: { field: 'title', dir: 'ASC' },
  });
  assert.deepEqual(found2.data.map((url) => url.shortCode), [slug]);
  assert.equal(found2.pagination.totalItems, 1);
  assert.ok((await client.listTags()).data.includes(tag));
  const stats = (await client.tagsStats()).data.find((entry) => entry.tag === tag);
  assert.equal(stats?.shortUrlsCount, 1);
  await client.editTag({ oldName: tag, newName: `${tag}-renamed` });
  assert.deepEqual((await client.getShortUrl({ shortCode: slug })).tags, [`${tag}-renamed`]);
  await client.deleteTags([`${tag}-renamed`]);
  assert.deepEqual((await client.getShortUrl({ shortCode: slug })).tags, []);

  await client.deleteShortUrl({ shortCode: slug });
  const gone = await client.getShortUrl({ shortCode: slug }).then(() => null, (problem) => problem);
  assert.equal(gone?.type, 'https://shlink.io/api/error/short-url-not-found');
  assert.equal((await follow(slug)).status, 404);
  const remade = await client.createShortUrl({ longUrl: `${longUrl}/custom`, customSlug: slug });
  assert.equal(remade.visitsSummary.total, 0);

  const health = await client.health();
  assert.equal(health.status, 'pass');

  const refused = await new ShlinkApiClient(new NodeHttpClient(), { baseUrl, apiKey: 'wrong' })
    .listShortUrls()
    .then(() => null, (problem) => problem);
  assert.equal(refused?.type, 'https://shlink.io/api/error/invalid-api-key');
  console.log('Shlink JS SDK: all answers as expected');
} catch (error) {
  console.error(error);
  process.exit(1);
}
