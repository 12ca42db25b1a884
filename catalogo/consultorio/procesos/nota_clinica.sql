-- Sin el paciente no se escribe nada.
INSERT INTO consultorio_historial (id_paciente, id_agenda, fecha, motivo, diagnostico,
                                   tratamiento, receta, notas)
SELECT id,
       :id_agenda,
       datetime('now', 'localtime'),
       COALESCE(:motivo, ''),
       COALESCE(:diagnostico, ''),
       COALESCE(:tratamiento, ''),
       COALESCE(:receta, ''),
       COALESCE(:notas, '')
FROM consultorio_pacientes
WHERE id = :id_paciente
RETURNING id, id_paciente, fecha;
