-- Sus comentarios se van con ella.
DELETE FROM colaboracion_tareas
WHERE id = :id
RETURNING id, titulo;
