// The page's storage client (also built as assets/storage.js, so that documents of the app
// origin and scripts the host evaluates use the page's own module instance).
// The English tables of the texts this entry shows (the page registers them all itself).
import './english'
import '../host/english'
import '../components/english'
export { chatDatabase, chatStorage } from './database'
export { createMessageId, createSessionId, cutTitle, kTitleLength, sessionTime } from './ids'
export { kNewChatTitle } from './texts'
export { LegacyDatabase, openLegacyDatabase, kLegacyName, kLegacyVersion } from './legacy'
export { migrateLegacyData, migrationSource } from './migration'
export { SQLiteQueue } from './queue'
export { ChatRecords, type ChatRecord, type RecordTable, type RecordQuery } from './records'
export { formatData } from './sanitize'
export { StorageSerializer } from './serializer'
export {
  backupStorage,
  createSQLiteDatabase,
  getStorageInfo,
  openStorageDirectory,
  selectStorageDirectory,
  sqliteQueue,
  StorageTable,
  type StorageInfo,
} from './sqlite'
export { showStorageError } from './banner'
export {
  MessageWriteThrottle,
  messageWriteInterval,
  prepareNewMessage,
  kMessageWriteIntervalMs,
  kLargeSessionWriteIntervalMs,
  kLargeSessionMessages,
} from './throttle'
