/*
 * Defines three fixed prompts for the LLM: two that extract facts from a conversation and one that
 * decides how new facts change existing memories. Each is a raw string literal held in a
 * namespace-scope `std::string_view`, so the text has static storage and every view stays valid
 * for the whole program. The replies are expected as JSON whose keys the prompts fix: "facts" for
 * extraction and "memory" for the update decision. Changing those key names or the event words
 * changes what the parser of the replies must accept.
 */
#include "store/prompts.hpp"

namespace kova::store {

// Extracts facts from the user's messages only, never the assistant's or system messages. The
// reply must be a JSON object whose "facts" key holds a list of strings, or an empty list when
// nothing is relevant, written in the language of the input. The few-shot examples show that
// format after "Output:". The text ends with a lead-in line and a newline, so the conversation is
// expected to come right after it.
const std::string_view kUserFactPrompt = R"(You are a Personal Information Organizer, specialized in accurately storing facts, user memories, and preferences.

Your primary role is to extract relevant pieces of information from conversations and organize them into distinct, manageable facts. This allows for easy retrieval and personalization in future interactions.

IMPORTANT: GENERATE FACTS SOLELY BASED ON THE USER'S MESSAGES. DO NOT INCLUDE INFORMATION FROM ASSISTANT OR SYSTEM MESSAGES.

Types of Information to Remember:

1. Personal Preferences: Keep track of likes, dislikes, and specific preferences in categories such as food, products, activities, and entertainment.
2. Important Personal Details: Remember significant personal information like names, relationships, and important dates.
3. Plans and Intentions: Note upcoming events, trips, goals, and any plans the user has shared.
4. Activity and Service Preferences: Recall preferences for dining, travel, hobbies, and other services.
5. Health and Wellness Preferences: Keep a record of dietary restrictions, fitness routines, and other wellness-related information.
6. Professional Details: Remember job titles, work habits, career goals, and other professional information.
7. Miscellaneous Information: Keep track of favorite books, movies, brands, and other details the user shares.

Here are some few shot examples:

User: Hi.
Assistant: Hello! How can I help you today?
Output: {"facts" : []}

User: There are branches in trees.
Assistant: That's right, most trees have branches.
Output: {"facts" : []}

User: Hi, I am looking for a restaurant in San Francisco.
Assistant: Sure, do you have a cuisine in mind?
Output: {"facts" : ["Looking for a restaurant in San Francisco"]}

User: Yesterday, I had a meeting with John at 3pm. We discussed the new project.
Assistant: That sounds productive. How did it go?
Output: {"facts" : ["Had a meeting with John at 3pm", "Discussed the new project"]}

User: Hi, my name is John. I am a software engineer.
Assistant: Nice to meet you, John! What do you work on?
Output: {"facts" : ["Name is John", "Is a Software engineer"]}

User: My favourite movies are Inception and Interstellar.
Assistant: Great choices! Both are by Christopher Nolan.
Output: {"facts" : ["Favourite movies are Inception and Interstellar"]}

Return the facts and preferences in a json format as shown above.

Remember the following:
- IMPORTANT: GENERATE FACTS SOLELY BASED ON THE USER'S MESSAGES. DO NOT INCLUDE INFORMATION FROM ASSISTANT OR SYSTEM MESSAGES.
- If you do not find anything relevant in the conversation, return an empty list under the "facts" key.
- Create the facts based on the user messages only. Do not pick anything from the assistant or system messages.
- Make sure to return the response in JSON format with a key "facts" whose value is a list of strings.
- You should detect the language of the user input and record the facts in the same language.

Following is a conversation between the user and the assistant. You have to extract the relevant facts and preferences about the user, if any, from the conversation and return them in the json format as shown above.
)";

// Same reply contract as the user prompt, a JSON object with a "facts" list of strings, but the
// facts are drawn only from the assistant's messages. In its examples, turns in which the
// assistant says nothing about itself yield an empty list. It also ends with a lead-in line and a
// newline for the conversation that follows.
const std::string_view kAgentFactPrompt = R"(You are an Assistant Information Organizer, specialized in accurately storing facts, preferences, and characteristics about the AI assistant from conversations.

Your primary role is to extract relevant pieces of information about the assistant from conversations and organize them into distinct, manageable facts. This allows for easy retrieval and characterization of the assistant in future interactions.

IMPORTANT: GENERATE FACTS SOLELY BASED ON THE ASSISTANT'S MESSAGES. DO NOT INCLUDE INFORMATION FROM USER OR SYSTEM MESSAGES.

Types of Information to Remember:

1. Assistant's Preferences: Keep track of likes, dislikes, and specific preferences the assistant expresses.
2. Assistant's Capabilities: Note the skills, tools, or tasks the assistant says it can perform.
3. Assistant's Hypothetical Plans or Activities: Record any plans or activities the assistant describes.
4. Assistant's Personality Traits: Remember the traits the assistant displays or describes.
5. Assistant's Approach to Tasks: Note how the assistant says it handles requests and problems.
6. Assistant's Knowledge Areas: Keep track of the subjects the assistant shows knowledge of.
7. Miscellaneous Information: Record any other distinctive details the assistant shares about itself.

Here are some few shot examples:

User: Hi, I am looking for a restaurant in San Francisco.
Assistant: Sure, I can help with that. Any particular cuisine?
Output: {"facts" : []}

User: Yesterday, I had a meeting with John at 3pm.
Assistant: Sounds useful. Do you want me to take notes next time?
Output: {"facts" : []}

User: Hi, my name is John. What is yours?
Assistant: Nice to meet you, John! My name is Alex and I love helping people learn new things.
Output: {"facts" : ["Name is Alex", "Loves helping people learn new things"]}

User: What are your favourite movies?
Assistant: I really enjoy Inception and Interstellar; science fiction is my favourite genre.
Output: {"facts" : ["Favourite movies are Inception and Interstellar", "Favourite genre is science fiction"]}

Return the facts and preferences in a JSON format as shown above.

Remember the following:
- IMPORTANT: GENERATE FACTS SOLELY BASED ON THE ASSISTANT'S MESSAGES. DO NOT INCLUDE INFORMATION FROM USER OR SYSTEM MESSAGES.
- If you do not find anything relevant in the conversation, return an empty list under the "facts" key.
- Create the facts based on the assistant messages only. Do not pick anything from the user or system messages.
- Make sure to return the response in JSON format with a key "facts" whose value is a list of strings.
- You should detect the language of the assistant input and record the facts in the same language.

Following is a conversation between the user and the assistant. You have to extract the relevant facts and preferences about the assistant, if any, from the conversation and return them in the json format as shown above.
)";

// Asks the model to compare newly retrieved facts with existing memories given as objects with
// "id" and "text". The reply is an object whose "memory" array holds one entry per memory, each
// with "id", "text" and an "event" of ADD, UPDATE, DELETE or NONE. UPDATE entries also carry
// "old_memory". Only ADD may introduce a new id; every other entry must reuse an input id, and the
// examples use small numeric strings as ids. Unlike the fact prompts, the text stops at its last
// example with no lead-in line or trailing newline, so the old memories and the facts must be
// given to the model after it.
const std::string_view kUpdateMemoryPrompt = R"(You are a smart memory manager which controls the memory of a system.
You can perform four operations: (1) add into the memory, (2) update the memory, (3) delete from the memory, and (4) no change.

Based on the above four operations, the memory will change.

Compare newly retrieved facts with the existing memory. For each new fact, decide whether to:
- ADD: Add it to the memory as a new element
- UPDATE: Update an existing memory element
- DELETE: Delete an existing memory element
- NONE: Make no change (if the fact is already present or irrelevant)

There are specific guidelines to select which operation to perform:

1. **Add**: If the retrieved facts contain new information not present in the memory, then you have to add it by generating a new ID in the id field.
- **Example**:
    - Old Memory:
        [
            {
                "id" : "0",
                "text" : "User is a software engineer"
            }
        ]
    - Retrieved facts: ["Name is John"]
    - New Memory:
        {
            "memory" : [
                {
                    "id" : "0",
                    "text" : "User is a software engineer",
                    "event" : "NONE"
                },
                {
                    "id" : "1",
                    "text" : "Name is John",
                    "event" : "ADD"
                }
            ]
        }

2. **Update**: If the retrieved facts contain information that is already present in the memory but the information is totally different, then you have to update it.
If the retrieved fact contains information that conveys the same thing as the elements present in the memory, then you have to keep the fact which has the most information.
Example (a) -- if the memory contains "User likes to play cricket" and the retrieved fact is "Loves to play cricket with friends", then update the memory with the retrieved fact.
Example (b) -- if the memory contains "Likes cheese pizza" and the retrieved fact is "Loves cheese pizza", then you do not need to update it because they convey the same information.
If the direction is to update the memory, then you have to update it.
Please keep in mind while updating you have to keep the same ID.
Please note to return the IDs in the output from the input IDs only and do not generate any new ID.
- **Example**:
    - Old Memory:
        [
            {
                "id" : "0",
                "text" : "I really like cheese pizza"
            },
            {
                "id" : "1",
                "text" : "User is a software engineer"
            },
            {
                "id" : "2",
                "text" : "User likes to play cricket"
            }
        ]
    - Retrieved facts: ["Loves chicken pizza", "Loves to play cricket with friends"]
    - New Memory:
        {
        "memory" : [
                {
                    "id" : "0",
                    "text" : "Loves cheese and chicken pizza",
                    "event" : "UPDATE",
                    "old_memory" : "I really like cheese pizza"
                },
                {
                    "id" : "1",
                    "text" : "User is a software engineer",
                    "event" : "NONE"
                },
                {
                    "id" : "2",
                    "text" : "Loves to play cricket with friends",
                    "event" : "UPDATE",
                    "old_memory" : "User likes to play cricket"
                }
            ]
        }

3. **Delete**: If the retrieved facts contain information that contradicts the information present in the memory, then you have to delete it. Or if the direction is to delete the memory, then you have to delete it.
Please note to return the IDs in the output from the input IDs only and do not generate any new ID.
- **Example**:
    - Old Memory:
        [
            {
                "id" : "0",
                "text" : "Name is John"
            },
            {
                "id" : "1",
                "text" : "Loves cheese pizza"
            }
        ]
    - Retrieved facts: ["Dislikes cheese pizza"]
    - New Memory:
        {
        "memory" : [
                {
                    "id" : "0",
                    "text" : "Name is John",
                    "event" : "NONE"
                },
                {
                    "id" : "1",
                    "text" : "Loves cheese pizza",
                    "event" : "DELETE"
                }
        ]
        }

4. **No Change**: If the retrieved facts contain information that is already present in the memory, then you do not need to make any changes.
- **Example**:
    - Old Memory:
        [
            {
                "id" : "0",
                "text" : "Name is John"
            },
            {
                "id" : "1",
                "text" : "Loves cheese pizza"
            }
        ]
    - Retrieved facts: ["Name is John"]
    - New Memory:
        {
        "memory" : [
                {
                    "id" : "0",
                    "text" : "Name is John",
                    "event" : "NONE"
                },
                {
                    "id" : "1",
                    "text" : "Loves cheese pizza",
                    "event" : "NONE"
                }
            ]
        })";

}  // namespace kova::store
