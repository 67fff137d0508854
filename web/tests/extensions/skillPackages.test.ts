// Reading skill packages and their SKILL.md headers.
import { strToU8, zipSync, type Zippable } from 'fflate'
import { describe, expect, it } from 'vitest'
import { readSkillArchive } from '../../src/extensions/skills/archive'
import { parseSkillHeader } from '../../src/extensions/skills/header'

const kSkill = '---\nname: Report writer\ndescription: Writes reports\n---\nWrite the report.\n'
const kLinkMode = 0o120777 << 16
const kLimit = 67_108_864
// Packing and unpacking 64 MiB takes seconds alone and minutes on a machine with every core busy:
// a failure deadline well above that, stretched like every other by QVX_TEST_TIME_SCALE.
const kLargeDeadline = 300_000 * Math.max(1, Number(process.env.QVX_TEST_TIME_SCALE) || 1)

function zip(files: Zippable, level: 0 | 6 = 6): File {
  return new File([zipSync(files, { level }) as BlobPart], 'skill.zip', { type: 'application/zip' })
}

// `length` bytes of one ASCII letter.
function letters(letter: string, length: number): Uint8Array {
  return new Uint8Array(length).fill(letter.charCodeAt(0))
}

// One whole turn of the event loop, its I/O phase included. Packing and reading 64 MiB are
// long synchronous stretches; the worker that runs this file takes in the test runner's
// answers only between them, and the runner's calls fail when none comes for a minute.
const loopTurn = () => new Promise<void>((resolve) => setImmediate(() => setImmediate(resolve)))

describe('readSkillArchive', () => {
  const cases: Array<{ name: string; archive: () => Blob; result?: { title: string; entry: string }; error?: string }> = [
    { name: 'SKILL.md at the root', archive: () => zip({ 'SKILL.md': strToU8(kSkill) }), result: { title: 'Report writer', entry: 'SKILL.md' } },
    {
      name: 'one folder, beside a __MACOSX copy',
      archive: () => zip({ 'report/SKILL.md': strToU8(kSkill), 'report/run.sh': strToU8('echo'), '__MACOSX/report/SKILL.md': strToU8('x') }),
      result: { title: 'Report writer', entry: 'report/SKILL.md' },
    },
    { name: 'the root one wins over a folder', archive: () => zip({ 'SKILL.md': strToU8(kSkill), 'x/SKILL.md': strToU8('other') }), result: { title: 'Report writer', entry: 'SKILL.md' } },
    { name: 'two folders with SKILL.md', archive: () => zip({ 'a/SKILL.md': strToU8(kSkill), 'b/SKILL.md': strToU8(kSkill) }), error: '包含多个 Skill，请每次导入一个技能' },
    { name: 'only under __MACOSX', archive: () => zip({ '__MACOSX/SKILL.md': strToU8(kSkill) }), error: '压缩包中未找到 SKILL.md' },
    { name: 'nested too deep', archive: () => zip({ 'a/b/SKILL.md': strToU8(kSkill) }), error: '压缩包中未找到 SKILL.md' },
    { name: 'a ".." folder', archive: () => zip({ '../SKILL.md': strToU8(kSkill) }), error: '技能包包含非法路径或特殊文件' },
    { name: 'an absolute name', archive: () => zip({ '/SKILL.md': strToU8(kSkill) }), error: '技能包包含非法路径或特殊文件' },
    { name: 'a backslash', archive: () => zip({ 'report\\SKILL.md': strToU8(kSkill) }), error: '技能包包含非法路径或特殊文件' },
    { name: 'a colon', archive: () => zip({ 'c:/SKILL.md': strToU8(kSkill) }), error: '技能包包含非法路径或特殊文件' },
    { name: 'a NUL', archive: () => zip({ 'a\0b/SKILL.md': strToU8(kSkill) }), error: '技能包包含非法路径或特殊文件' },
    { name: 'a link entry', archive: () => zip({ 'SKILL.md': [strToU8('/etc/passwd'), { os: 3, attrs: kLinkMode }] }), error: '技能包包含非法路径或特殊文件' },
    { name: 'a regular file with Unix mode bits', archive: () => zip({ 'SKILL.md': [strToU8(kSkill), { os: 3, attrs: 0o100644 << 16 }] }), result: { title: 'Report writer', entry: 'SKILL.md' } },
    { name: 'blank instructions', archive: () => zip({ 'SKILL.md': strToU8(' \n\t\n') }), error: '请填写指令' },
    { name: 'invalid UTF-8', archive: () => zip({ 'SKILL.md': new Uint8Array([0x41, 0xff, 0x42]) }), error: '技能指令读取失败' },
    { name: 'not a zip', archive: () => new File([strToU8('plain text') as BlobPart], 'skill.zip'), error: '技能压缩包无法读取' },
    { name: 'a file over 64 MiB', archive: () => new File([new Uint8Array(kLimit + 1)], 'skill.zip'), error: '技能压缩包不得超过 64MB' },
    { name: 'SKILL.md of exactly 64 MiB passes the limit', archive: () => zip({ 'SKILL.md': letters('a', kLimit) }), result: { title: 'SKILL', entry: 'SKILL.md' } },
    { name: 'SKILL.md unpacking to one byte over 64 MiB', archive: () => zip({ 'SKILL.md': letters('a', kLimit + 1) }), error: '技能包解压大小不得超过 64MB' },
    { name: 'a stored SKILL.md over 64 MiB unpacked', archive: () => zip({ 'SKILL.md': letters('b', kLimit + 1) }, 0), error: '技能压缩包不得超过 64MB' },
  ]
  it.each(cases)('$name', async ({ archive, result, error }) => {
    await loopTurn()
    const file = archive()
    await loopTurn()
    const reading = readSkillArchive(file)
    if (error) await expect(reading).rejects.toThrow(error)
    else expect(await reading).toMatchObject(result!)
  }, kLargeDeadline)

  it('keeps the byte-order mark and the whole text, and cuts the title to 50 characters', async () => {
    const long = '题'.repeat(60)
    const text = `\uFEFF---\nname: ${long}\n---\nBody`
    const read = await readSkillArchive(zip({ 'pkg/SKILL.md': strToU8(text) }))
    expect(read.instructions).toBe(text)
    expect(read.title).toBe('题'.repeat(50))
  })
})

describe('parseSkillHeader', () => {
  const cases: Array<{ name: string; text: string; fallback?: string; expected: Record<string, unknown> }> = [
    { name: 'plain values', text: '---\nname: Writer\ndescription: Writes\nassign_when: reports\n---\n\n Body \n', expected: { name: 'Writer', description: 'Writes', assign_when: 'reports', instructions: 'Body' } },
    { name: 'no header', text: 'Just text\n', expected: { name: 'SKILL', instructions: 'Just text' } },
    { name: 'fallback without .markdown', text: 'x', fallback: 'guide.markdown', expected: { name: 'guide' } },
    { name: 'a byte-order mark', text: '\uFEFF---\nname: Bom\n---\nx', expected: { name: 'Bom', instructions: 'x' } },
    { name: 'quoted JSON', text: '---\nname: "A \\"quoted\\" \\u00e9"\n---\n', expected: { name: 'A "quoted" é' } },
    { name: 'a quote that is not JSON', text: "---\nname: 'single'\ndescription: \"half\n---\n", expected: { name: 'single', description: 'half' } },
    { name: 'folded block', text: '---\ndescription: >\n  one\n  two\n\n  three\nname: F\n---\n', expected: { name: 'F', description: 'one two three' } },
    { name: 'literal block with chomping', text: '---\ndescription: |-\n  line one\n  line two\n---\nbody', expected: { description: 'line one\nline two', instructions: 'body' } },
    { name: 'CRLF lines', text: '---\r\nname: Win\r\n---\r\nBody\r\n', expected: { name: 'Win', instructions: 'Body' } },
  ]
  it.each(cases)('$name', ({ text, fallback, expected }) => {
    expect(parseSkillHeader(text, fallback)).toMatchObject(expected)
  })
})
