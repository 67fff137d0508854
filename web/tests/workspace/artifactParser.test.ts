import { describe, expect, it } from 'vitest'
import { ArtifactParser, actionContent, artifactText, dedent, type ParsedAction } from '../../src/workspace/artifacts/parser'

// A reply block as the model streams it: CR LF line ends, an indented CDATA file, entities in a
// command, a tag with single-quoted noise between actions, and an unknown action type.
const kContent = [
  '  <boltAction type="file" filePath="src/App.vue">\r\n',
  '    <![CDATA[\r\n',
  '    <template>\r\n',
  '      <p>a &amp; b</p>\r\n',
  '    </template>\r\n',
  '    ]]>\r\n',
  '  </boltAction>\n',
  '  <boltActionX ignored="1">not an action</boltActionX>\n',
  '  <b>noise</b>\n',
  '  <boltAction type="shell">\n',
  '      npm install &amp;&amp; echo &quot;done&quot; &lt;3\n',
  '  </boltAction>\n',
  '  <boltAction type="file" filepath="docs/a&amp;b.md">\n',
  '\n',
  '        # Title\n',
  '          indented\n',
  '\n',
  '  </boltAction>\n',
  '  <boltAction type="start">npm run dev</boltAction>\n',
].join('')

const kExpected: ParsedAction[] = [
  { id: '0', type: 'file', filepath: 'src/App.vue', content: '<template>\n  <p>a &amp; b</p>\n</template>\n' },
  { id: '1', type: 'shell', filepath: '', content: 'npm install && echo "done" <3' },
  { id: '2', type: 'file', filepath: 'docs/a&b.md', content: '# Title\n  indented\n' },
  { id: '3', type: 'shell', filepath: '', content: 'npm run dev' },
]

interface Run {
  opened: string[]
  closed: ParsedAction[]
  artifacts: number
  ended: number
}

function recorder(): { parser: ArtifactParser; run: Run } {
  const run: Run = { opened: [], closed: [], artifacts: 0, ended: 0 }
  const parser = new ArtifactParser({
    onArtifactOpen: () => run.artifacts++,
    onActionOpen: (a) => run.opened.push(a.id),
    onActionClose: (a) => run.closed.push(a),
    onArtifactClose: () => run.ended++,
  })
  return { parser, run }
}

describe('ArtifactParser', () => {
  const full = artifactText(kContent, true)

  it('parses the reference block in one piece', () => {
    const { parser, run } = recorder()
    parser.parse(full)
    expect(run.closed).toEqual(kExpected)
    expect(run.opened).toEqual(['0', '1', '2', '3'])
    expect([run.artifacts, run.ended]).toEqual([1, 1])
  })

  it('gives the same actions, each once, for every split of the text into two and three chunks', () => {
    for (let i = 0; i <= full.length; i++) {
      const { parser, run } = recorder()
      parser.parse(full.slice(0, i))
      parser.parse(full)
      expect(run.closed, `split at ${i}`).toEqual(kExpected)
      expect(run.opened, `split at ${i}`).toEqual(['0', '1', '2', '3'])
    }
    for (let i = 0; i <= full.length; i += 3) {
      for (let j = i; j <= full.length; j += 5) {
        const { parser, run } = recorder()
        parser.parse(full.slice(0, i))
        parser.parse(full.slice(0, j))
        parser.parse(full)
        expect(run.closed, `splits at ${i}, ${j}`).toEqual(kExpected)
      }
    }
  })

  it('gives the same actions fed one character at a time, and nothing twice when fed again', () => {
    const { parser, run } = recorder()
    for (let i = 1; i <= full.length; i++) parser.parse(full.slice(0, i))
    parser.parse(full)
    expect(run.closed).toEqual(kExpected)
    expect(run.ended).toBe(1)
  })

  it('reports an open action while its closing tag is still missing', () => {
    const { parser, run } = recorder()
    parser.parse(artifactText('<boltAction type="shell">npm i</boltAc', false))
    expect(run.opened).toEqual(['0'])
    expect(run.closed).toEqual([])
  })

  it('waits for an opening tag cut inside its attributes', () => {
    const { parser, run } = recorder()
    parser.parse(artifactText('<boltAction type="file" filePath="a/b', false))
    expect(run.opened).toEqual([])
    parser.parse(artifactText('<boltAction type="file" filePath="a/b.txt">x</boltAction>', false))
    expect(run.closed).toEqual([{ id: '0', type: 'file', filepath: 'a/b.txt', content: 'x\n' }])
  })

  it('skips tags that only begin like the artifact tag', () => {
    const { parser, run } = recorder()
    parser.parse('<boltArtifacts x="1"><boltArtifact id="a" title="T"><boltAction type="shell">ls</boltAction></boltArtifact>')
    expect(run.artifacts).toBe(1)
    expect(run.closed.map((a) => a.content)).toEqual(['ls'])
  })
})

describe('action content', () => {
  it.each([
    ['CR LF and lone CR become LF', 'a\r\nb\rc', 'shell', 'a\nb\nc'],
    ['entities are decoded without CDATA', '&lt;div class=&quot;x&quot;&gt;&#65;&#x42;', 'shell', '<div class="x">AB'],
    ['CDATA markers go and entities stay', '<![CDATA[a &amp; b]]>', 'file', 'a &amp; b\n'],
    ['an unclosed CDATA is not a CDATA: entities are decoded', '<![CDATA[a &amp; b', 'shell', '<![CDATA[a & b'],
    ['blank lines around go, inner ones stay', '\n  \n  a\n\n  b\n \n', 'shell', 'a\n\nb'],
    ['common indentation goes', '    x\n      y\n    z', 'file', 'x\n  y\nz\n'],
    ['a file always ends with one LF', 'x\n', 'file', 'x\n'],
  ] as const)('%s', (_name, raw, type, expected) => {
    expect(actionContent(raw, type)).toBe(expected)
  })

  it('dedents tabs and spaces only by their common prefix', () => {
    expect(dedent('\t\ta\n\t b')).toBe('\ta\n b')
  })
})
