// English entries of the agent tools' texts, keyed by the Chinese text.
import { registerEnglish } from '../i18n'
import {
  kAgentWorkspaceTitle,
  kBadImagePaths,
  kBadTimeout,
  kBadToolList,
  kContentTooLarge,
  kImageCaption,
  kInvalidArguments,
  kLocalWorkspaceLabel,
  kMobileRefused,
  kNoEnvironment,
  kOutputOmitted,
  kToolNotEnabled,
} from './agentTexts'

export const agentToolsEnglish: Record<string, string> = {
  [kMobileRefused]: 'This phone cannot run desktop tools. Use cloud execution, or open the desktop client on your computer for local execution.',
  [kAgentWorkspaceTitle]: 'Agent local workspace',
  [kLocalWorkspaceLabel]: 'Local workspace',
  [kNoEnvironment]: 'The local runtime did not return system information. Update the desktop client and try again.',
  [kInvalidArguments]: 'Invalid tool arguments',
  [kContentTooLarge]: 'File content is too large',
  [kToolNotEnabled]: 'Tool is not enabled',
  [kBadTimeout]: 'timeout_seconds must be an integer from 1 to 3600',
  [kBadImagePaths]: 'paths must contain 1 to 8 non-empty image paths',
  [kBadToolList]: 'The MCP server returned an invalid tool list',
  [kImageCaption]: 'Image: {path}',
  [kOutputOmitted]:
    '[Output exceeded 12000 characters; content in the middle was omitted. Narrow the output, or redirect logs to a file and read them in pages with read_file.]',
  '项目目录外的文件需要单次授权。': 'A file outside the project directory requires one-time approval.',
  '文件的实际路径已改变，请重新授权。': 'The resolved file path has changed. Approve the operation again.',
  '图片必须是普通文件且不超过 10MB': 'Images must be regular files no larger than 10MB.',
}

registerEnglish('runtime/agent', agentToolsEnglish)
