// Skills of the hosted service: GET "skill/get" {id, options}, POST "skill/added" and
// "skill/del" (signed in), and the packages under /skill-files/<zip_fid>/skill.zip.
//
// A skill of the scenario (`skills.list`) or added with `area.add(definition)`:
//   {id, title, desc?, folder?, skillMd?, size?, stall?, missing?, mcps?}
// Its package holds <folder>/SKILL.md (skillMd, else a header with the title) and, to reach
// `size` bytes, a padding file "assets/padding.bin". `stall` sends the first half of the body
// and holds the rest until the connection closes; `missing` answers the package with 404.
import { envelope, failure } from '../lib/http.mjs'
import { storedZip } from '../lib/zip.mjs'

/** "skill/get" options: bit 1 the skill's servers, bit 2 its package. */
export const kWithServers = 1
export const kWithFiles = 2

function padding(size) {
  const data = Buffer.alloc(size)
  let seed = 0x2545f491
  for (let i = 0; i < size; i++) {
    seed ^= seed << 13
    seed ^= seed >>> 17
    seed ^= seed << 5
    data[i] = seed & 0xff
  }
  return data
}

/** The package of a skill definition: at least `size` bytes when a size is given. */
export function skillPackage(definition) {
  const folder = definition.folder ? `${definition.folder.replace(/\/+$/, '')}/` : ''
  const text = definition.skillMd ?? `---\nname: ${definition.title}\ndescription: ${definition.desc ?? definition.title}\n---\n\nFollow the ${definition.title} steps.\n`
  const entries = [{ name: `${folder}SKILL.md`, data: text }]
  const bare = storedZip(entries).length
  if (definition.size && definition.size > bare) {
    const overhead = storedZip([...entries, { name: `${folder}assets/padding.bin`, data: Buffer.alloc(0) }]).length
    entries.push({ name: `${folder}assets/padding.bin`, data: padding(Math.max(0, definition.size - overhead)) })
  }
  return storedZip(entries)
}

export function createSkillsArea(service) {
  const skills = new Map() // id → {record, data, definition}
  const area = {
    name: 'skills',
    prefix: '/skill-files/',
    skills,
    /** Adds (or replaces) a skill; answers its record. */
    add(definition) {
      const id = String(definition.id)
      const zip_fid = definition.zip_fid ?? `fid-${id}`
      const record = {
        id,
        title: definition.title,
        desc: definition.desc ?? '',
        zip_fid,
        zip_furl: `/skill-files/${encodeURIComponent(zip_fid)}/skill.zip`,
        mcps: definition.mcps ?? [],
        mcp_ids: (definition.mcps ?? []).map((server) => server.id),
        updated_at: definition.updated_at ?? 1_700_000_000,
        category_id: definition.category_id ?? 0,
        icon_id: definition.icon_id ?? 0,
        is_public: definition.is_public ?? 1,
      }
      skills.set(id, { record, definition, data: skillPackage(definition) })
      return record
    },
    reset() {
      skills.clear()
      for (const definition of service.scenario.skills?.list ?? []) area.add(definition)
    },
    /** GET /skill-files/<zip_fid>/skill.zip */
    handle(ctx) {
      const fid = decodeURIComponent(ctx.route.split('/')[0] ?? '')
      const found = [...skills.values()].find((skill) => skill.record.zip_fid === fid)
      if (ctx.request.method !== 'GET' || !found || found.definition.missing) {
        ctx.response.writeHead(404, { 'content-type': 'text/plain' }).end('not found')
        return
      }
      ctx.response.writeHead(200, { 'content-type': 'application/zip', 'content-length': found.data.length })
      if (found.definition.stall) {
        ctx.response.write(found.data.subarray(0, Math.floor(found.data.length / 2)))
        return
      }
      ctx.response.end(found.data)
    },
    routes: {
      'GET skill/get': (ctx) => {
        const id = ctx.url.searchParams.get('id') ?? ''
        const options = Number(ctx.url.searchParams.get('options') ?? 0)
        const found = skills.get(id)
        if (!found) return envelope(ctx.response, null)
        const { mcps, mcp_ids, zip_fid, zip_furl, ...rest } = found.record
        envelope(ctx.response, {
          ...rest,
          ...(options & kWithServers ? { mcps, mcp_ids } : {}),
          ...(options & kWithFiles ? { zip_fid, zip_furl } : {}),
        })
      },
      'POST skill/added': {
        auth: true,
        handler: async (ctx) => {
          const body = await ctx.json()
          if (typeof body.title !== 'string' || body.title.trim() === '') return failure(ctx.response, 0, '请输入技能名称')
          const id = body.id ? String(body.id) : String(1000 + skills.size)
          envelope(ctx.response, area.add({ ...skills.get(id)?.definition, ...body, id }))
        },
      },
      'POST skill/del': {
        auth: true,
        handler: async (ctx) => {
          const body = await ctx.json()
          if (!skills.delete(String(body.id ?? ''))) return failure(ctx.response, 0, '技能不存在')
          envelope(ctx.response, null)
        },
      },
    },
  }
  return area
}
