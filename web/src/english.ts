// The page's English tables: every feature registers its own table with i18n when its table
// module loads; the page loads them all before it mounts. A text registered twice with two
// different English entries throws here, at start.
import './components/english'
import './host/english'
import './bridge/english'
import './service/english'
import './storage/english'
import './runtime/english'
import './chat/english'
import './settings/texts'
import './extensions/texts'
import './extensions/skills/texts'
import './workspace/english'
import './workspace/agentTexts'
import './workspace/terminals/texts'
import './chat/screen/english'
