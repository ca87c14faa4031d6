import { DirectoryExists } from './bridge.js'

// The message for a folder, or '' when it can be saved.
export async function folderError(folder) {
  if (!folder) return 'Please select a folder.'
  let exists = false
  try {
    exists = (await DirectoryExists(folder)) === true
  } catch (e) {
    console.error('Checking the folder failed', e)
  }
  return exists ? '' : `Folder ${folder} does not exist. Please select another folder.`
}
