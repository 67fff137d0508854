// The English tables of the texts this entry shows (the page registers them all itself).
import './texts'
import '../texts'
import '../../chat/english'
import '../../runtime/english'
import '../../service/english'
import '../../bridge/english'
import '../../storage/english'
import '../../host/english'
import '../../components/english'
export { readSkillArchive, kMaxArchiveBytes, type SkillArchive } from './archive'
export { parseSkillHeader, type SkillHeader } from './header'
export { downloadSkillArchive, fetchSkillArchive, kBlockBytes, kDownloadTimeoutMs } from './download'
export { skillDirectoryNames, skillFolderName } from './directories'
export {
  setSkillServerInstaller,
  skillEnvironment,
  type SkillBridge,
  type SkillEnvironment,
  type SkillServerInstaller,
} from './environment'
export { installSkill, uninstallSkill, type InstallSkillOptions } from './install'
export {
  abortSkillTransfers,
  flushSkillRemovals,
  prepareSkill,
  skillProgress,
  skillProgressAmount,
  skillProgressPercent,
  skillProgressText,
  type PreparedSkill,
  type SkillProgress,
} from './transfers'
export {
  cloudSkillRequest,
  localSkillCatalogue,
  skillCatalogueMessage,
  withSelectedSkill,
  kMaxMounts,
  kSkillWorkDir,
  type RequestFile,
  type SkillCatalogueEntry,
} from './request'
export { createSkillStore, pageSkillStore, useSkillsStore, type SkillRecord, type SkillServer, type SkillStore } from './store'
export { cloudRequestSkills, localRequestSkills, requestSkillInstructions } from './relay'
