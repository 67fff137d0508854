// A page with the top window's bridge client and the page's skill store that installs skills
// from the development service, prepares them for a local agent turn and uninstalls them, for
// the end-to-end run.
import { createPinia, setActivePinia } from 'pinia'
import { watch } from 'vue'
import { getBridgeClient, installBridgeClient } from '../../../src/bridge/client'
import { openSkillLink, type SkillLinkStep } from '../../../src/extensions/skills/link'
import { localSkillCatalogue } from '../../../src/extensions/skills/request'
import { pageSkillStore } from '../../../src/extensions/skills/store'
import { skillProgress, type SkillProgress } from '../../../src/extensions/skills/transfers'
import { uninstallSkill } from '../../../src/extensions/skills/install'
import { AgentToolHost } from '../../../src/runtime/agentTools'
import { setLanguage } from '../../../src/shared/appSetting'
import { errorMessage } from '../../../src/components/messages'

setLanguage('zh-CN')
setActivePinia(createPinia())
installBridgeClient(window)

const progress: SkillProgress[] = []
watch(
  () => [...skillProgress.values()].map((entry) => ({ ...entry })),
  (entries) => progress.push(...entries),
  { deep: true, flush: 'sync' },
)

async function settled<T>(work: () => Promise<T>): Promise<{ value?: T; error?: string }> {
  try {
    return { value: await work() }
  } catch (error) {
    return { error: errorMessage(error) }
  }
}

Object.assign(window, {
  __e2e: {
    async link(id: string) {
      const steps: SkillLinkStep[] = []
      await openSkillLink(id, (step) => steps.push(step))
      return steps
    },
    select(session: string, directory: string) {
      return settled(() => getBridgeClient().call('agent_workspace_select', { session, directory }))
    },
    /** A local agent turn's skill step: the tools open, then every skill prepared. */
    turn(session: string, selectedId?: string) {
      progress.length = 0
      return settled(async () => {
        const tools = await AgentToolHost.open(session, { mobile: false })
        try {
          const store = pageSkillStore()
          const selected = store.list.find((skill) => skill.id === selectedId)
          const text = await localSkillCatalogue(session, selected)
          return { message: text, progress: [...progress] }
        } finally {
          await tools.close()
        }
      })
    },
    uninstall(id: string) {
      return settled(async () => {
        const store = pageSkillStore()
        const skill = store.list.find((entry) => entry.id === id)
        if (!skill) throw new Error(`${id} is not installed`)
        await uninstallSkill({ skill })
      })
    },
    state() {
      const store = pageSkillStore()
      return {
        ids: store.list.map((skill) => skill.id),
        pendingRemovals: [...store.pendingRemovals],
        connected: getBridgeClient().connected,
        keys: Object.keys(localStorage).filter((key) => key.startsWith('app_skill')).sort(),
      }
    },
  },
})
