// English entries of the runtime client's texts, keyed by the Chinese text; the agent tools'
// and the relay's tables register with them.
import { registerEnglish } from '../i18n'
import './agentEnglish'
import './relayEnglish'

export const runtimeEnglish: Record<string, string> = {
  '尚未选择项目保存位置，点击重试可继续': 'No project folder is chosen yet; try again to choose one',
  '本地项目暂不支持导入符号链接': 'Local projects cannot import symbolic links yet',
  '本地运行环境已关闭': 'The local runtime has closed',
  '此项目已在当前客户端的其他项目面板中打开，请返回那个面板继续使用': 'This project is open in another project panel of this client; go back to that panel to continue',
  '项目文件仍在另一个面板中初始化，请稍后重新连接': 'The project files are still being set up in another panel; reconnect in a moment',
  '为项目选一个保存位置': 'Choose where projects are saved',
  '生成的代码、项目文件和安装的依赖都会保存在这个文件夹里，关闭客户端后也会保留。': 'Generated code, project files and installed dependencies are saved in this folder and stay there after the client closes.',
  '所有项目共用一个保存位置，每个项目使用独立子文件夹。': 'All projects share this location; each project gets a subfolder of its own.',
  '只需设置一次，以后可在「设置 → 项目保存路径」中更改。': 'You set this once; change it later in Settings → Project folder.',
  '暂不打开': 'Not now',
  '正在设置…': 'Setting up…',
  '选择文件夹并继续': 'Choose a folder and continue',
  项目已关闭: 'Project closed',
}

registerEnglish('runtime', runtimeEnglish)
